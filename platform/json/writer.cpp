// The writer: strings with the node's escape set, compaction of raw values, open maps.

#include <array>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/json/json.h"
#include "platform/json/scan.h"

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

// An output area written through a raw pointer, for the compaction loop: grown on demand and
// cut to the written length at the end.
class outBuffer {
 public:
  outBuffer(std::string& out, size_t expected) : out_(out), base_(out.size()) {
    out_.resize(base_ + expected + 64);
    w_ = out_.data() + base_;
  }
  ~outBuffer() { out_.resize(static_cast<size_t>(w_ - out_.data())); }
  outBuffer(const outBuffer&) = delete;
  outBuffer& operator=(const outBuffer&) = delete;

  // Makes room for n more bytes.
  char* reserve(size_t n) {
    if (static_cast<size_t>(out_.data() + out_.size() - w_) < n) {
      const size_t used = static_cast<size_t>(w_ - out_.data());
      out_.resize(out_.size() * 2 + n);
      w_ = out_.data() + used;
    }
    return w_;
  }
  void advance(size_t n) { w_ += n; }
  void put(const char* s, size_t n) {
    std::memcpy(reserve(n), s, n);
    w_ += n;
  }

 private:
  std::string& out_;
  size_t base_;
  char* w_;
};

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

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
  const char* p = rawText.data();
  const char* const end = p + rawText.size();
  outBuffer buf(out, rawText.size());
  bool inString = false;
  while (p < end) {
    // Copy the run of ordinary bytes: outside strings everything but white space and the
    // opening quote; inside strings everything but the closing quote, a backslash, the three
    // HTML characters and the lead byte of U+2028/U+2029.
    char* w = buf.reserve(32);
#ifdef __SSE2__
    if (end - p >= 16) {
      const unsigned bits = inString ? detail::blockMask<'"', '\\', '<', '>', '&', '\xE2'>(p)
                                     : detail::blockMask<'"', ' ', '\n', '\r', '\t'>(p);
      std::memcpy(w, p, 16);  // copies past the run too; only the run is kept
      const unsigned n = bits ? static_cast<unsigned>(__builtin_ctz(bits)) : 16U;
      buf.advance(n);
      p += n;
      if (n == 16) continue;
    } else
#endif
    {
      const char* q = inString ? detail::findAny<'"', '\\', '<', '>', '&', '\xE2'>(p, end)
                               : detail::findAny<'"', ' ', '\n', '\r', '\t'>(p, end);
      buf.put(p, static_cast<size_t>(q - p));
      p = q;
      if (p == end) break;
    }
    const char c = *p;
    if (!inString) {
      if (c == '"') {
        buf.put(p, 1);
        inString = true;
        ++p;
      } else {
        ++p;  // white space between tokens is dropped
        while (p < end && isSpace(*p)) ++p;
      }
      continue;
    }
    switch (c) {
      case '"':
        buf.put(p, 1);
        inString = false;
        ++p;
        break;
      case '\\': {
        // An escape passes through unchanged, and its second byte is never a closing quote.
        const size_t n = end - p >= 2 ? 2 : 1;
        buf.put(p, n);
        p += n;
        break;
      }
      case '<': buf.put("\\u003c", 6), ++p; break;
      case '>': buf.put("\\u003e", 6), ++p; break;
      case '&': buf.put("\\u0026", 6), ++p; break;
      default:  // 0xE2
        if (end - p >= 3 && p[1] == '\x80' && (p[2] == '\xA8' || p[2] == '\xA9')) {
          buf.put(p[2] == '\xA8' ? "\\u2028" : "\\u2029", 6);
          p += 3;
        } else {
          buf.put(p, 1);
          ++p;
        }
        break;
    }
  }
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
