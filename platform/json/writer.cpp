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

[[maybe_unused]] bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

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

#ifdef __SSE2__
namespace {

// What one 64-byte block hands to the next: whether it ended inside a string, and whether it
// ended in an odd run of backslashes (so the next block's first byte is escaped).
struct blockCarry {
  uint64_t InString = 0;  // all ones or zero
  uint64_t OddBackslash = 0;
};

// The bit masks of one 64-byte block that the compactor works from.
struct blockMasks {
  uint64_t Quote = 0;
  uint64_t Backslash = 0;
  // Bytes up to 0x20: white space between tokens (raw control bytes cannot stand outside
  // strings in valid JSON), and inside strings only the blank, which is kept.
  uint64_t Low = 0;
  uint64_t Html = 0;  // <, >, & and 0xE2, the lead byte of U+2028 and U+2029
};

inline blockMasks scanBlock(const char* src) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i limit = _mm_set1_epi8(0x20);
  const __m128i two = _mm_set1_epi8(2);
  const __m128i angle = _mm_set1_epi8('>');  // '<' | 2 == '>'
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i e2 = _mm_set1_epi8('\xE2');
  blockMasks m;
  auto bits = [](__m128i v, int i) {
    return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(v))) << (16 * i);
  };
  for (int i = 0; i < 4; ++i) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src) + i);
    m.Quote |= bits(_mm_cmpeq_epi8(b, quote), i);
    m.Backslash |= bits(_mm_cmpeq_epi8(b, backslash), i);
    m.Low |= bits(_mm_cmpeq_epi8(_mm_min_epu8(b, limit), b), i);
    const __m128i html = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(b, two), angle), _mm_cmpeq_epi8(b, amp)),
        _mm_cmpeq_epi8(b, e2));
    m.Html |= bits(html, i);
  }
  return m;
}

// Copies n bytes from s; a short copy is one 16-byte move when both sides have room for it.
inline void copyRun(char* w, const char* s, size_t n, const char* sLimit) {
  if (n <= 16 && s + 16 <= sLimit) {
    std::memcpy(w, s, 16);
  } else {
    std::memcpy(w, s, n);
  }
}

// Compacts the block of 64 bytes at src, of which the first len are text (the rest blanks).
// Returns how many text bytes it consumed: len, or more when a U+2028/U+2029 at the block's
// end took bytes of the next block with it.
size_t compactBlock(outBuffer& buf, const char* src, size_t len, const char* srcLimit,
                    blockCarry& carry) {
  const blockMasks m = scanBlock(src);
  const uint64_t valid = len == 64 ? ~uint64_t{0} : (uint64_t{1} << len) - 1;
  const uint64_t escaped = detail::escapedBytes(m.Backslash & valid, carry.OddBackslash);
  const uint64_t quotes = m.Quote & ~escaped & valid;
  // Opening quotes and string contents; closing quotes count as outside.
  const uint64_t inString = detail::prefixXor(quotes) ^ carry.InString;
  carry.InString = uint64_t{0} - (inString >> 63);
  const uint64_t drop = (m.Low & ~inString) | ~valid;
  const uint64_t escape = m.Html & inString & valid;

  char* w = buf.reserve(64 * 6 + 16);
  char* const w0 = w;
  size_t pos = 0;
  if (drop == 0 && escape == 0) {
    std::memcpy(w, src, 64);
    buf.advance(64);
    return 64;
  }
  size_t consumed = len;
  uint64_t bits = drop | escape;
  while (bits != 0) {
    const size_t t = static_cast<size_t>(__builtin_ctzll(bits));
    bits &= bits - 1;
    if (t < pos) continue;  // inside a line separator already written
    if (((escape >> t) & 1) == 0) {  // dropped white space
      copyRun(w, src + pos, t - pos, srcLimit);
      w += t - pos;
      pos = t + 1;
      continue;
    }
    const char c = src[t];
    if (c == '\xE2') {
      const char* q = src + t;
      if (srcLimit - q >= 3 && q[1] == '\x80' && (q[2] == '\xA8' || q[2] == '\xA9')) {
        copyRun(w, src + pos, t - pos, srcLimit);
        w += t - pos;
        std::memcpy(w, q[2] == '\xA8' ? "\\u2028" : "\\u2029", 6);
        w += 6;
        pos = t + 3;
        if (pos > 64) consumed = len + (pos - 64);
      }
      continue;  // any other character starting with 0xE2 stays in the run
    }
    copyRun(w, src + pos, t - pos, srcLimit);
    w += t - pos;
    std::memcpy(w, c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026", 6);
    w += 6;
    pos = t + 1;
  }
  if (pos < len) {
    copyRun(w, src + pos, len - pos, srcLimit);
    w += len - pos;
  }
  buf.advance(static_cast<size_t>(w - w0));
  return consumed;
}

}  // namespace

void appendCompactRaw(std::string& out, std::string_view rawText) {
  const char* p = rawText.data();
  const char* const end = p + rawText.size();
  outBuffer buf(out, rawText.size());
  blockCarry carry;
  while (end - p >= 64) p += compactBlock(buf, p, 64, end, carry);
  if (p < end) {
    // The last bytes, padded with blanks to a whole block.
    char tail[64 + 16];
    std::memset(tail, ' ', sizeof tail);
    const size_t n = static_cast<size_t>(end - p);
    std::memcpy(tail, p, n);
    (void)compactBlock(buf, tail, n, tail + n, carry);
  }
}

#else

void appendCompactRaw(std::string& out, std::string_view rawText) {
  const char* p = rawText.data();
  const char* const end = p + rawText.size();
  outBuffer buf(out, rawText.size());
  bool inString = false;
  while (p < end) {
    const char c = *p;
    if (!inString) {
      if (!isSpace(c)) buf.put(p, 1);
      inString = c == '"';
      ++p;
      continue;
    }
    switch (c) {
      case '"':
        buf.put(p, 1);
        inString = false;
        ++p;
        break;
      case '\\': {
        const size_t n = end - p >= 2 ? 2 : 1;
        buf.put(p, n);
        p += n;
        break;
      }
      case '<': buf.put("\\u003c", 6), ++p; break;
      case '>': buf.put("\\u003e", 6), ++p; break;
      case '&': buf.put("\\u0026", 6), ++p; break;
      default:
        if (c == '\xE2' && end - p >= 3 && p[1] == '\x80' && (p[2] == '\xA8' || p[2] == '\xA9')) {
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

#endif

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
