// The writer: strings with the node's escape set, compaction of raw values, open maps.

#include <array>
#include <charconv>
#include <string>
#include <string_view>

#include "platform/json/compact.h"
#include "platform/json/json.h"

namespace sarnik::json {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Bytes that appendString copies as they are: printable ASCII except the quote, the backslash
// and the three characters that could close a script element or start an entity in HTML.
constexpr std::array<bool, 256> plainBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = false;
  return t;
}();

// The length of the valid UTF-8 sequence starting at s[i] (lead byte >= 0x80), or 0.
size_t utf8Length(std::string_view s, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  const size_t left = s.size() - i;
  auto cont = [&](size_t k) { return (at(i + k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    const unsigned char c1 = at(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    const unsigned char c1 = at(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 > 0x8F) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

void appendUnicodeEscape(std::string& out, unsigned cp) {
  const char e[6] = {'\\', 'u', hexDigits[(cp >> 12) & 0xF], hexDigits[(cp >> 8) & 0xF],
                     hexDigits[(cp >> 4) & 0xF], hexDigits[cp & 0xF]};
  out.append(e, 6);
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size() && plainBytes[static_cast<unsigned char>(s[run])]) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = utf8Length(s, i);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        // U+2028 and U+2029 end lines in some script parsers.
        out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        i += 3;
      } else {
        out.append(s.data() + i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: appendUnicodeEscape(out, c); break;
    }
    ++i;
  }
  out += '"';
}

void appendCompactRaw(std::string& out, std::string_view rawText) {
  detail::compactBuffer buf;
  detail::compactRange(rawText.data(), rawText.data() + rawText.size(), buf);
  out.append(buf.text());
}

namespace detail {

void appendInt(std::string& out, int64_t v) {
  char b[24];
  const auto r = std::to_chars(b, b + sizeof b, v);
  out.append(b, r.ptr);
}

void appendUint(std::string& out, uint64_t v) {
  char b[24];
  const auto r = std::to_chars(b, b + sizeof b, v);
  out.append(b, r.ptr);
}

void appendRaw(std::string& out, const raw& r) {
  // A raw value never set stands for no value at all.
  if (r.Text.empty()) {
    out += "null";
  } else {
    appendCompactRaw(out, r.Text);
  }
}

void appendCompacted(std::string& out, const compactRaw& r) {
  // Never set, like an empty raw value: no value at all.
  out.append(r.Text.empty() ? std::string_view("null") : std::string_view(r.Text));
}

void appendCompactedArray(std::string& out, const compactArray& a) {
  out.append(a.Text.empty() ? std::string_view("[]") : std::string_view(a.Text));
}

void appendObject(std::string& out, const object& o) {
  // std::map orders std::string keys as unsigned bytes, which is the order written.
  out += '{';
  bool first = true;
  for (const auto& [k, v] : o) {
    if (!first) out += ',';
    first = false;
    appendString(out, k);
    out += ':';
    appendAny(out, v);
  }
  out += '}';
}

void appendAny(std::string& out, const value& v) {
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::nullptr_t>) {
          out += "null";
        } else {
          appendValue(out, x);
        }
      },
      v.V);
}

}  // namespace detail

std::string typeError::text() const {
  if (Path.empty()) {
    return "json: cannot decode " + Kind + " into " + (Record.empty() ? "value" : Record) +
           " of type " + Expected;
  }
  return "json: cannot decode " + Kind + " into field " +
         (Record.empty() ? Path : Record + "." + Path) + " of type " + Expected;
}

}  // namespace sarnik::json
