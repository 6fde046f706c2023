#include "platform/text/text.h"

#include "platform/text/base64.h"
#include "platform/text/hex.h"
#include "platform/text/utf8.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <optional>
#include <string>
#include <vector>

namespace sarnik::text {
namespace {

using strings = std::vector<std::string>;

strings toStrings(const std::vector<std::string_view>& v) { return strings(v.begin(), v.end()); }

TEST(TrimSpaceAndFields, UnicodeWhiteSpace) {
  struct row {
    std::string in;
    std::string trimmed;
    strings fields;
  };
  const row rows[] = {
      {"", "", {}},
      {" \t\n\v\f\r ", "", {}},
      {"  abc \n", "abc", {"abc"}},
      {"a  b\tc", "a  b\tc", {"a", "b", "c"}},
      {"\xC2\x85x\xC2\xA0y\xC2\xA0", "x\xC2\xA0y", {"x", "y"}},                        // NEL, NBSP
      {"\xE1\x9A\x80" "a" "\xE2\x80\x80" "b" "\xE2\x80\x8A", "a\xE2\x80\x80" "b", {"a", "b"}},  // U+1680, U+2000, U+200A
      {"\xE2\x80\xA8" "a\xE2\x80\xA9" "b\xE2\x80\xAF" "c\xE2\x81\x9F" "d\xE3\x80\x80",
       "a\xE2\x80\xA9" "b\xE2\x80\xAF" "c\xE2\x81\x9F" "d",
       {"a", "b", "c", "d"}},  // U+2028, U+2029, U+202F, U+205F, U+3000
      // Not white space: U+200B (zero width space), U+FEFF, U+0085 written as two Latin-1 bytes.
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a", {"\xE2\x80\x8B" "a"}},
      {"\xEF\xBB\xBF" " a", "\xEF\xBB\xBF" " a", {"\xEF\xBB\xBF", "a"}},
      // Invalid UTF-8 is never white space, and an incomplete sequence does not hide a blank.
      {" \x85 \xC2 ", "\x85 \xC2", {"\x85", "\xC2"}},
      {"/dev/sda1  100 50  50 50% /mnt/my disk", "/dev/sda1  100 50  50 50% /mnt/my disk",
       {"/dev/sda1", "100", "50", "50", "50%", "/mnt/my", "disk"}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(trimSpace(r.in), r.trimmed) << quote(r.in);
    EXPECT_EQ(toStrings(fields(r.in)), r.fields) << quote(r.in);
  }
}

TEST(Split, EveryOccurrence) {
  struct row {
    std::string in;
    strings want;
  };
  const row rows[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a,b", {"a", "b"}},
      {",a,,b,", {"", "a", "", "b", ""}},
      {"Tesla T4, 15360", {"Tesla T4", " 15360"}},
  };
  for (const auto& r : rows) EXPECT_EQ(toStrings(split(r.in, ',')), r.want) << r.in;
}

TEST(Quote, EscapesLikeAStringLiteral) {
  struct row {
    std::string in;
    std::string want;
  };
  const row rows[] = {
      {"", R"("")"},
      {"host-1", R"("host-1")"},
      {"https://sarnik.example.org", R"("https://sarnik.example.org")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80\""},
      {"\xff" "a\xC3" "b\xE2\x82", R"("\xffa\xc3b\xe2\x82")"},   // invalid and truncated sequences
      {"\xC0\x80\xED\xA0\x80", R"("\xc0\x80\xed\xa0\x80")"},     // overlong NUL, a surrogate
      {"\xC2\x85\xC2\xA0\xC2\xAD", R"("\u0085\u00a0\u00ad")"},  // NEL, NBSP, soft hyphen
      {"\xE2\x80\xA8\xEF\xBB\xBF\xEF\xBF\xBF", R"("\u2028\ufeff\uffff")"},
      {"\xF3\xA0\x80\x81\xF4\x8F\xBF\xBF", R"("\U000e0001\U0010ffff")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD is printable
      {"yes", R"("yes")"},
  };
  for (const auto& r : rows) EXPECT_EQ(quote(r.in), r.want);
}

TEST(Printable, OutsideTextCannotForgeOrHideALine) {
  struct row {
    std::string in;
    std::string want;
  };
  const row rows[] = {
      {"Node disabled", "Node disabled"},
      {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80 \xC2\xA0", "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80 \xC2\xA0"},
      {"x\nSarnik node error: \x1b[2J\r", R"(x\x0aSarnik node error: \x1b[2J\x0d)"},
      {std::string("tab\tnul\0del\x7f", 12), R"(tab\x09nul\x00del\x7f)"},
      {"back\\slash kept", "back\\slash kept"},
      // C1 controls: as characters and as lone bytes.
      {"a\xC2\x85Metadata task completed: b", R"(a\u{0085}Metadata task completed: b)"},
      {"\xC2\x80\xC2\x9F", R"(\u{0080}\u{009F})"},
      {"\x80\x85\x9F", R"(\x80\x85\x9f)"},
      // Invalid UTF-8: a stray lead byte, a truncated sequence, an overlong form, a surrogate.
      {"\xff" "a\xC3" "b\xE2\x82", R"(\xffa\xc3b\xe2\x82)"},
      {"\xC0\x80\xED\xA0\x80", R"(\xc0\x80\xed\xa0\x80)"},
      // Bidirectional controls, zero-width characters, the separators.
      {"\xE2\x80\xAA\xE2\x80\xAE\xE2\x81\xA6\xE2\x81\xA9\xD8\x9C", R"(\u{202A}\u{202E}\u{2066}\u{2069}\u{061C})"},
      {"\xE2\x80\x8B\xE2\x80\x8F\xEF\xBB\xBF", R"(\u{200B}\u{200F}\u{FEFF})"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"(\u{2028}\u{2029})"},
      // Neighbours of the escaped ranges print as they are.
      {"\xC2\xA0\xE2\x80\x8A\xE2\x80\x90\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA", "\xC2\xA0\xE2\x80\x8A\xE2\x80\x90\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
  };
  for (const auto& r : rows) EXPECT_EQ(printable(r.in), r.want) << quote(r.in);
}

TEST(Printable, LongTextIsCutOnACharacterBoundary) {
  EXPECT_EQ(printable(std::string(2048, 'a')), std::string(2048, 'a'));
  EXPECT_EQ(printable(std::string(5000, 'a')), std::string(2048, 'a') + "\xE2\x80\xA6(5000 bytes)");
  // A three-byte character across the limit is left out whole.
  const std::string straddling = std::string(2047, 'a') + "\xE2\x80\xA6" + "tail";
  EXPECT_EQ(printable(straddling), std::string(2047, 'a') + "\xE2\x80\xA6(2054 bytes)");
  // Escapes are counted on the text as received, not as printed.
  EXPECT_EQ(printable(std::string(3000, '\n')).size(), 2048 * 4 + std::string("\xE2\x80\xA6(3000 bytes)").size());
}

TEST(TrimAfterLastDigit, DigitsOfEveryScriptStopTheRemoval) {
  struct row {
    std::string in;
    std::string out;
  };
  const row rows[] = {
      {"", ""},
      {"beta", ""},
      {"2-beta", "2"},
      {"2-rc1", "2-rc1"},
      {"1x2yz", "1x2"},
      {"7\xD9\xA3-x", "7\xD9\xA3"},                  // U+0663 Arabic-Indic three
      {"\xE0\xA5\xAD.", "\xE0\xA5\xAD"},              // U+096D Devanagari seven
      {"\xEF\xBC\x99!", "\xEF\xBC\x99"},              // U+FF19 full-width nine
      {"\xF0\x9D\x9F\xBFz", "\xF0\x9D\x9F\xBF"},      // U+1D7FF, the last of the mathematical digits
      {"\xE0\xBC\xA9\xE0\xBC\xAA", "\xE0\xBC\xA9"},  // U+0F29 is Nd, U+0F2A (a half digit) is not
      {"3\xC2\xB2", "3"},                             // U+00B2 superscript two is No, not Nd
      {"3\xE2\x91\xA0", "3"},                         // U+2460 circled one is No
      {"1\xD9", "1"},                                  // an incomplete sequence is no digit
      {"1\xC0\xB1", "1"},                              // nor is an overlong "1"
  };
  for (const auto& r : rows) EXPECT_EQ(trimAfterLastDigit(r.in), r.out) << quote(r.in);
}

TEST(ParseUint64, DigitsOnlyWithinRange) {
  struct row {
    std::string in;
    std::optional<uint64_t> want;
  };
  const row rows[] = {
      {"0", 0},
      {"1024", 1024},
      {"000123", 123},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"-", std::nullopt},
      {"1 ", std::nullopt},
      {" 1", std::nullopt},
      {"1_000", std::nullopt},
      {"0x10", std::nullopt},
      {"1.5", std::nullopt},
      {"\xD9\xA1", std::nullopt},  // ARABIC-INDIC DIGIT ONE
  };
  for (const auto& r : rows) EXPECT_EQ(parseUint64(r.in), r.want) << r.in;
}

// Each row: the text, then what parseInt64, parseInt64Saturating and parseUint64Saturating read.
TEST(ParseInt64, SignsRangesAndSaturation) {
  struct row {
    std::string in;
    std::optional<int64_t> exact, saturating;
    std::optional<uint64_t> unsignedSaturating;
  };
  const std::optional<int64_t> none;
  const row rows[] = {
      {"0", 0, 0, 0},
      {"-0", 0, 0, std::nullopt},
      {"+17", 17, 17, std::nullopt},
      {"-17", -17, -17, std::nullopt},
      {"9223372036854775807", INT64_MAX, INT64_MAX, 9223372036854775807u},
      {"9223372036854775808", none, INT64_MAX, 9223372036854775808u},
      {"-9223372036854775808", INT64_MIN, INT64_MIN, std::nullopt},
      {"-9223372036854775809", none, INT64_MIN, std::nullopt},
      {"18446744073709551616", none, INT64_MAX, UINT64_MAX},
      {"99999999999999999999999", none, INT64_MAX, UINT64_MAX},
      {"", none, none, std::nullopt},
      {"+", none, none, std::nullopt},
      {"-", none, none, std::nullopt},
      {"+-5", none, none, std::nullopt},
      {"--5", none, none, std::nullopt},
      {" 5", none, none, std::nullopt},
      {"5 ", none, none, std::nullopt},
      {"1e3", none, none, std::nullopt},
      {"30", 30, 30, 30u},
      {"007", 7, 7, 7u},
      {"1.5", none, none, std::nullopt},
      {"0x10", none, none, std::nullopt},
      {"++1", none, none, std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", none, none, std::nullopt},
      {"\xD9\xA1", none, none, std::nullopt},  // ARABIC-INDIC DIGIT ONE
  };
  for (const auto& r : rows) {
    EXPECT_EQ(parseInt64(r.in), r.exact) << r.in;
    EXPECT_EQ(parseInt64Saturating(r.in), r.saturating) << r.in;
    EXPECT_EQ(parseUint64Saturating(r.in), r.unsignedSaturating) << r.in;
  }
}

// Every lead byte with every second byte, and the third and fourth either continuing or not:
// the one UTF-8 check agrees with ICU on what is valid and how long it is.
TEST(utf8Length, AgreesWithICUOnEveryLeadAndSecondByte) {
  for (int b0 = 0; b0 < 256; ++b0) {
    for (int b1 = 0; b1 < 256; ++b1) {
      for (const char* rest : {"\x80\x80", "\xBF\x41", "A\x80", ""}) {
        std::string s{static_cast<char>(b0), static_cast<char>(b1)};
        s += rest;
        int32_t i = 0;
        UChar32 c = 0;
        U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
        const size_t want = c < 0 ? 0 : static_cast<size_t>(i);
        ASSERT_EQ(utf8Length(s), want) << b0 << " " << b1 << " " << rest;
      }
    }
  }
  EXPECT_EQ(utf8Length(""), 0u);
  EXPECT_EQ(utf8Length("\xE2\x80"), 0u);  // cut short
}

TEST(Base64, DecodeIsStrictAndEncodeRoundTrips) {
  struct row {
    std::string text;
    std::optional<std::string> want;
  };
  const row rows[] = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"+/+/", "\xFB\xFF\xBF"},
      {"QQ", std::nullopt},        // padding missing
      {"QQ=", std::nullopt},
      {"QR==", std::nullopt},      // bits after the last byte
      {"QUJ=", std::nullopt},
      {"Q===", std::nullopt},
      {"QQ==QUJD", std::nullopt},  // padding inside
      {"-_-_", std::nullopt},      // URL alphabet
      {"QUJD\n", std::nullopt},
      {" QUJD", std::nullopt},
      {"QU D", std::nullopt},
      {"QUJ\xC3", std::nullopt},
  };
  for (const row& c : rows) EXPECT_EQ(base64Decode(c.text), c.want) << '"' << c.text << '"';
  // Every padding case and every byte value: the encoder's text is the one the decoder takes.
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{256}}) {
    const std::string bytes = all.substr(0, n);
    const std::string text = base64Encode(bytes);
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4) << n;
    EXPECT_EQ(base64Decode(text), bytes) << text;
  }
  EXPECT_EQ(base64Encode("ABC"), "QUJD");
  EXPECT_EQ(base64Encode("\xFB\xFF\xBF"), "+/+/");
  EXPECT_EQ(base64Encode("A"), "QQ==");
}

TEST(Ascii, OnlyAsciiLettersFold) {
  EXPECT_EQ(asciiLower("Content-Type: ÄB @[`{"), "content-type: Äb @[`{");
  struct row {
    std::string_view a, b;
    bool equal;
  };
  const row rows[] = {
      {"Content-Length", "content-length", true},
      {"", "", true},
      {"ETag", "etag ", false},
      {"Ä", "ä", false},        // UTF-8 letters are not folded
      {"@[`{", "`{@[", false},  // neighbours of the letter ranges stay apart
      {"K", "âª", false},  // KELVIN SIGN
  };
  for (const auto& r : rows) EXPECT_EQ(equalsIgnoreCase(r.a, r.b), r.equal) << r.a << " / " << r.b;
  EXPECT_EQ(asciiToUpper('g'), 'G');
  EXPECT_EQ(asciiToUpper('{'), '{');
}

TEST(SimpleFold, MatchesCharacterByCharacter) {
  struct row {
    std::string_view a, b;
    bool equal;
  };
  const row rows[] = {
      {"re\u017Fults", "results", true},  // LATIN SMALL LETTER LONG S, 2 bytes for 1
      {"RE\u017FULTS", "results", true},
      {"nextCursorMar\u212A", "nextCursorMark", true},  // KELVIN SIGN, 3 bytes for 1
      {"\u212A", "K", true},
      {"\u1E9E", "\u00DF", true},  // capital sharp s, 3 bytes for 2
      {"\u023A", "\u2C65", true},  // 2 bytes for 3
      {"\u03A3\u0391\u03A3", "\u03C3\u03B1\u03C2", true},  // final sigma folds to sigma
      {"\uFF21", "\uFF41", true},  // full-width letters fold among themselves
      {"\u2160", "\u2170", true},  // and so do the Roman numerals
      {"", "", true},
      {"\u00DF", "ss", false},  // a full folding, not a simple one
      {"\u0130", "i", false},   // Turkic and full foldings only
      {"\u0131", "I", false},
      {"\uFF21", "a", false},
      {"\u2160", "I", false},
      // Characters that are not letters never fold, to anything.
      {"@[`{", "`{@[", false},
      {"next_cursor", "next-cursor", false},
      {"\u00B2", "2", false},
      // Lengths differ in characters, not only in bytes.
      {"results", "result", false},
      {"re\u017Fult", "results", false},
      {"", "s", false},
      // A byte of invalid UTF-8 matches itself and nothing else.
      {"a\xFF\xC5", "A\xFF\xC5", true},
      {"\xFF", "\xFE", false},
      {"\xFF", "\uFFFD", false},
      {"\xC5s", "\u017Fs", false},         // the lead byte of U+017F alone
      {"\xC1\xB3", "s", false},             // an overlong "s"
      {"\xED\xA0\x80", "\uFFFD", false},  // an encoded surrogate
  };
  for (const auto& r : rows) {
    EXPECT_EQ(equalsSimpleFold(r.a, r.b), r.equal) << quote(r.a) << " / " << quote(r.b);
    EXPECT_EQ(equalsSimpleFold(r.b, r.a), r.equal) << quote(r.b) << " / " << quote(r.a);
  }
}

// ICU's simple case folding is the independent route: every code point, alone, beside its
// neighbour, and followed by ASCII in the other case so that the byte positions of the two texts
// drift apart where the folding changes a character's length.
TEST(SimpleFold, AgreesWithIcuOnEveryCodePoint) {
  ASSERT_STREQ(U_UNICODE_VERSION, "15.0") << "fold_table.cpp holds Unicode 15.0: regenerate it";
  auto utf8 = [](UChar32 c) {
    char buf[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, c);
    return std::string(buf, static_cast<size_t>(n));
  };
  size_t differences = 0;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    if (U_IS_SURROGATE(c)) continue;
    const UChar32 folded = u_foldCase(c, U_FOLD_CASE_DEFAULT);
    const UChar32 next = c == 0x10FFFF ? 0 : U_IS_SURROGATE(c + 1) ? 0xE000 : c + 1;
    const bool same =
        simpleFold(static_cast<uint32_t>(c)) == static_cast<uint32_t>(folded) &&
        equalsSimpleFold(utf8(c) + "x", utf8(folded) + "X") &&
        equalsSimpleFold(utf8(c), utf8(next)) == (folded == u_foldCase(next, U_FOLD_CASE_DEFAULT));
    if (!same && ++differences <= 5) ADD_FAILURE() << "U+" << std::hex << c << " folds to U+" << folded;
  }
  EXPECT_EQ(differences, 0u);
}

TEST(HasControlCharacter, BelowBlankAndDel) {
  struct row {
    std::string_view in;
    bool want;
  };
  const row rows[] = {
      {"", false},         {"tok-1 ~", false},  {"Ä\u00a0é", false}, {"a\rb", true},
      {"a\nb", true},      {"\t", true},        {"\x7f", true},      {std::string_view("a\0b", 3), true},
      {"\x1f", true},      {"\x80\xff", false},
  };
  for (const auto& r : rows) EXPECT_EQ(hasControlCharacter(r.in), r.want) << quote(r.in);
}

}  // namespace
}  // namespace sarnik::text
