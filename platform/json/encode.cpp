// The writer: strings with the node's escape set, compaction of raw values, open maps.

#include <array>
#include <charconv>
#include <string>
#include <string_view>

#include "platform/json/internal/compact.h"
#include "platform/json/internal/encode.h"
#include "platform/json/internal/escapes.h"
#include "platform/json/json.h"
#include "platform/text/hex.h"
#include "platform/text/utf8.h"

namespace sarnik::json {
namespace {

// Bytes that appendString copies as they are: printable ASCII except the quote, the backslash
// and the characters escaped for HTML.
constexpr std::array<bool, 256> plainBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = !detail::isEscapedASCII(static_cast<char>(c));
  for (unsigned char c : {'"', '\\'}) t[c] = false;
  return t;
}();

void appendUnicodeEscape(std::string& out, unsigned cp) {
  out += "\\u";
  text::appendHex(out, cp, 4);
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
      const size_t n = text::utf8Length(s.substr(i));
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else if (detail::isLineSeparator(s.data() + i, s.data() + s.size())) {
        out.append(detail::escapeFor(s[i + 2]), 6);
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
      default:
        if (detail::isEscapedASCII(static_cast<char>(c))) {
          out.append(detail::escapeFor(static_cast<char>(c)), 6);
        } else {
          appendUnicodeEscape(out, c);
        }
        break;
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

}  // namespace sarnik::json
