#include "platform/text/text.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include "platform/text/digit_table.h"
#include "platform/text/fold_table.h"
#include "platform/text/hex.h"
#include "platform/text/print_table.h"
#include "platform/text/utf8.h"

namespace sarnik::text {

namespace {

constexpr uint32_t invalidRune = 0xFFFFFFFF;

struct rune {
  uint32_t Value;  // invalidRune for a byte that does not start a valid UTF-8 sequence
  size_t Size;
};

// Decodes one UTF-8 sequence at the start of s (s not empty). Overlong forms, surrogates and
// values beyond U+10FFFF are invalid and consume one byte.
rune decode(std::string_view s) {
  const size_t n = utf8Length(s);
  if (n == 0) return {invalidRune, 1};
  static constexpr unsigned char leadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  uint32_t v = static_cast<unsigned char>(s[0]) & leadBits[n];
  for (size_t i = 1; i < n; ++i) v = (v << 6) | (static_cast<unsigned char>(s[i]) & 0x3Fu);
  return {v, n};
}

bool isSpace(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool isPrint(uint32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const detail::runeRange* end = detail::printableRanges + detail::printableRangeCount;
  const detail::runeRange* it =
      std::upper_bound(detail::printableRanges, end, r, [](uint32_t v, const detail::runeRange& rr) { return v < rr.Lo; });
  return it != detail::printableRanges && r <= (it - 1)->Hi;
}

bool isDecimalDigit(uint32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  const uint32_t* end = detail::decimalZeros + detail::decimalZeroCount;
  const uint32_t* it = std::upper_bound(detail::decimalZeros, end, r);
  return it != detail::decimalZeros && r - *(it - 1) < 10;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    rune r = decode(s.substr(start));
    if (!isSpace(r.Value)) break;
    start += r.Size;
  }
  size_t end = start;  // just past the last non-space rune
  for (size_t i = start; i < s.size();) {
    rune r = decode(s.substr(i));
    i += r.Size;
    if (!isSpace(r.Value)) end = i;
  }
  return s.substr(start, end - start);
}

std::string_view trimAfterLastDigit(std::string_view s) {
  // Decoding forwards finds every digit that decoding backwards would: a digit starts with a
  // lead byte, and no sequence before it can swallow a lead byte.
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    rune r = decode(s.substr(i));
    i += r.Size;
    if (isDecimalDigit(r.Value)) end = i;
  }
  return s.substr(0, end);
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    rune r = decode(s.substr(i));
    if (isSpace(r.Value)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += r.Size;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find(sep, i);
    if (j == std::string_view::npos) break;
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  out.push_back(s.substr(i));
  return out;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  for (size_t i = 0; i < s.size();) {
    rune r = decode(s.substr(i));
    std::string_view bytes = s.substr(i, r.Size);
    i += r.Size;
    if (r.Value == invalidRune) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(bytes[0]), 2);
      continue;
    }
    const uint32_t v = r.Value;
    if (v == '"' || v == '\\') {
      out += '\\';
      out += static_cast<char>(v);
      continue;
    }
    if (isPrint(v)) {
      out += bytes;
      continue;
    }
    switch (v) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (v < ' ' || v == 0x7F) {
          out += "\\x";
          appendHex(out, v, 2);
        } else if (v < 0x10000) {
          out += "\\u";
          appendHex(out, v, 4);
        } else {
          out += "\\U";
          appendHex(out, v, 8);
        }
    }
  }
  out += '"';
  return out;
}

namespace {

// Characters that print as nothing or change how the rest of a line reads: C1 controls (U+0085
// ends a line for Unicode-aware readers), the bidirectional controls, zero-width characters and
// the line and paragraph separators.
bool misleads(uint32_t v) {
  return (v >= 0x80 && v <= 0x9F) || v == 0x061C || (v >= 0x200B && v <= 0x200F) || v == 0x2028 || v == 0x2029 ||
         (v >= 0x202A && v <= 0x202E) || (v >= 0x2066 && v <= 0x2069) || v == 0xFEFF;
}

}  // namespace

std::string printable(std::string_view s) {
  const size_t total = s.size();
  if (total > maxPrintedBytes) {
    // Cut before a sequence that would straddle the limit, so the kept text ends on a whole
    // character and no half sequence shows up as escaped bytes.
    size_t cut = maxPrintedBytes;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80 && maxPrintedBytes - cut < 3) --cut;
    s = s.substr(0, cut);
  }
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size();) {
    const rune r = decode(s.substr(i));
    const std::string_view bytes = s.substr(i, r.Size);
    i += r.Size;
    if (r.Value == invalidRune || r.Value < 0x20 || r.Value == 0x7F) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(bytes[0]), 2);
    } else if (misleads(r.Value)) {
      out += "\\u{";
      appendHex(out, r.Value, 4, true);
      out += '}';
    } else {
      out += bytes;
    }
  }
  if (total > maxPrintedBytes) {
    out += "\u2026(";
    out += std::to_string(total);
    out += " bytes)";
  }
  return out;
}

namespace {

// Decimal digits with an optional sign in front (the sign only where allowed), read whole with
// from_chars; out of range gives the nearest limit with *saturated set.
template <class T>
std::optional<T> parseDecimal(std::string_view s, bool sign, bool* saturated) {
  // from_chars takes a "-" (for a signed T) but no "+"; the "+" is dropped here.
  const bool plus = sign && !s.empty() && s[0] == '+';
  if (plus) s.remove_prefix(1);
  const bool negative = sign && !plus && !s.empty() && s[0] == '-';
  const std::string_view digits = negative ? s.substr(1) : s;
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isASCIIDigit)) return std::nullopt;
  T v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    *saturated = true;
    return negative ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  }
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<uint64_t> parseUint64(std::string_view s) {
  bool saturated = false;
  std::optional<uint64_t> v = parseDecimal<uint64_t>(s, false, &saturated);
  return saturated ? std::nullopt : v;
}

std::optional<uint64_t> parseUint64Saturating(std::string_view s) {
  bool saturated = false;
  return parseDecimal<uint64_t>(s, false, &saturated);
}

std::optional<int64_t> parseInt64(std::string_view s) {
  bool saturated = false;
  std::optional<int64_t> v = parseDecimal<int64_t>(s, true, &saturated);
  return saturated ? std::nullopt : v;
}

std::optional<int64_t> parseInt64Saturating(std::string_view s) {
  bool saturated = false;
  return parseDecimal<int64_t>(s, true, &saturated);
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiToLower(c);
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiToLower(a[i]) != asciiToLower(b[i])) return false;
  }
  return true;
}

uint32_t simpleFold(uint32_t r) {
  if (r < 0x80) return static_cast<uint32_t>(asciiToLower(static_cast<char>(r)));
  const detail::runeFold* end = detail::simpleFolds + detail::simpleFoldCount;
  const detail::runeFold* it = std::lower_bound(detail::simpleFolds, end, r,
                                                [](const detail::runeFold& f, uint32_t v) { return f.From < v; });
  return it != end && it->From == r ? it->To : r;
}

bool equalsSimpleFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[j]);
    // Two ASCII bytes, the usual case, need no decoding; an ASCII letter may still match a
    // longer character on the other side ("s" and U+017F), so only both together take this way.
    if ((x | y) < 0x80) {
      if (asciiToLower(static_cast<char>(x)) != asciiToLower(static_cast<char>(y))) return false;
      ++i, ++j;
      continue;
    }
    const rune p = decode(a.substr(i)), q = decode(b.substr(j));
    if (p.Value == invalidRune || q.Value == invalidRune) {
      if (p.Value != q.Value || x != y) return false;  // invalid UTF-8 matches only its own byte
    } else if (p.Value != q.Value && simpleFold(p.Value) != simpleFold(q.Value)) {
      return false;
    }
    i += p.Size, j += q.Size;
  }
  return i == a.size() && j == b.size();
}

bool hasControlCharacter(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace sarnik::text
