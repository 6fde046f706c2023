#pragma once
// Small text helpers for parsers and messages: trimming, splitting, quoting, decimal numbers, ASCII
// case and Unicode case folding.
//
//   std::string_view code = text::trimSpace("  abc \n");      // "abc" (Unicode white space)
//   std::vector<std::string_view> f = text::fields("a  b\tc"); // {"a", "b", "c"}
//   std::string q = text::quote("a\"b");                       // "\"a\\\"b\""
//   std::string p = text::printable("a\nb");                   // "a\\x0ab"
//   std::optional<uint64_t> n = text::parseUint64("1024");     // digits only, no sign
//   std::optional<int64_t> d = text::parseInt64("-5");         // an optional sign, then digits
//   text::equalsIgnoreCase("Content-Length", "content-length") // true (ASCII letters only)
//   text::equalsSimpleFold("re\u017Fults", "Results")         // true (U+017F LATIN SMALL LETTER LONG S)
//   std::string_view v = text::trimAfterLastDigit("2-beta");     // "2"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarnik::text {

// Leading and trailing white space removed, white space as Unicode defines it (ASCII blanks,
// NEL, NBSP and the other space separators, encoded in UTF-8).
std::string_view trimSpace(std::string_view s);

// The maximal runs of non-white-space characters, white space as for trimSpace.
std::vector<std::string_view> fields(std::string_view s);

// Split at every occurrence of sep; an empty text gives one empty part.
std::vector<std::string_view> split(std::string_view s, char sep);

// A double-quoted string literal with backslash escapes: \a \b \f \n \r \t \v \\ \", other
// control characters and invalid UTF-8 as \x.., non-printable runes as \u.... or \U........
std::string quote(std::string_view s);

// Outside text (an answer's detail, a reason phrase, a header, a task's label) made safe to print
// inside a one-line message: C0 controls, DEL and bytes that are not valid UTF-8 as \xNN; C1
// controls, bidirectional controls, zero-width characters and U+2028/U+2029 as \u{XXXX}. A text
// longer than maxPrintedBytes is cut there (on a character boundary) and "…(N bytes)" added,
// N being its whole size.
inline constexpr size_t maxPrintedBytes = 2048;
std::string printable(std::string_view s);

// Trailing characters that are not decimal digits of any script (Unicode Nd: ASCII, Arabic-Indic,
// Devanagari, full-width and the rest) removed; text before the last digit stays.
std::string_view trimAfterLastDigit(std::string_view s);

// Unsigned decimal: ASCII digits only, at least one; nullopt when not a number or beyond 64 bits.
std::optional<uint64_t> parseUint64(std::string_view s);
// The same form, a number beyond 64 bits reading as the largest value.
std::optional<uint64_t> parseUint64Saturating(std::string_view s);
// Signed decimal: an optional "+" or "-", then ASCII digits as for parseUint64; nullopt when not
// a number or beyond the signed 64-bit range.
std::optional<int64_t> parseInt64(std::string_view s);
// The same form, a number beyond the range reading as the nearest limit.
std::optional<int64_t> parseInt64Saturating(std::string_view s);

// ASCII only: bytes outside A-Z and a-z are never changed or folded, so UTF-8 text and
// locale settings cannot change a protocol name's meaning.
constexpr bool isASCIIAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }
constexpr char asciiToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char asciiToUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
// ASCII letters folded to lower case.
std::string asciiLower(std::string_view s);
// Equal when ASCII letters are folded to lower case.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// Unicode simple case folding (CaseFolding.txt, Unicode 15.0): the character that r and its other
// case forms fold to ("k" for "K" and U+212A KELVIN SIGN); r itself where it has none.
uint32_t simpleFold(uint32_t r);
// Equal when, character by character, both texts fold to the same characters under simple case
// folding. The byte lengths may differ ("\u017F" matches "s"); a byte that is not valid UTF-8
// matches only the same byte.
bool equalsSimpleFold(std::string_view a, std::string_view b);

// Whether s holds an ASCII control character: a byte below 0x20 (NUL, CR and LF among them) or DEL.
bool hasControlCharacter(std::string_view s);

// Times in UTC, from seconds (or milliseconds) since the epoch.
// "2026-12-17T14:03:27Z"
std::string rfc3339(int64_t seconds);
// "2026-12-17T14:03:27.123Z"
std::string rfc3339Milliseconds(int64_t milliseconds);
// "2026-12-17 14:03:27 UTC", for messages.
std::string utcTime(int64_t seconds);
// The seconds of "YYYY-MM-DDThh:mm:ss" with an optional fraction (dropped) and "Z"; nothing for
// any other text.
std::optional<int64_t> parseRFC3339(std::string_view s);

}  // namespace sarnik::text
