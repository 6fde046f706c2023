#include "platform/json/testing/bytewise.h"

#include <cstring>

#include "platform/json/internal/escapes.h"

namespace sarnik::json::testing {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

inline char* put6(char* w, const char* six) {
  std::memcpy(w, six, 6);
  return w + 6;
}

// A byte that can be part of a number or literal: what must not meet another across dropped
// white space (see compaction::Lossy).
inline bool isScalarByte(char c) {
  return static_cast<unsigned char>(c) > 0x20 && c != '{' && c != '}' && c != '[' && c != ']' &&
         c != ',' && c != ':' && c != '"';
}

}  // namespace

const char* compactBytewise(const char* p, const char* end, detail::compaction& job) {
  detail::compactBuffer* out = job.Out;
  bool inString = false;
  size_t depth = 0;
  bool afterScalar = false;  // the last byte kept outside strings is a scalar byte
  bool gap = false;          // and white space was dropped since
  while (p < end) {
    const char c = *p;
    char* w = out != nullptr ? out->room(6) : nullptr;
    if (!inString) {
      ++p;
      if (isSpace(c)) {
        gap = true;
        continue;
      }
      const bool scalar = isScalarByte(c);
      if (gap && afterScalar && scalar) job.Lossy = true;
      afterScalar = scalar;
      gap = false;
      if (out != nullptr) {
        *w++ = c;
        out->written(w);
      }
      if (c == '"') {
        inString = true;
      } else if (job.Container && (c == '[' || c == '{')) {
        ++depth;
      } else if (job.Container && (c == ']' || c == '}') && --depth == 0) {
        return p;
      }
      continue;
    }
    if (c == '\\') {
      const size_t n = end - p >= 2 ? 2 : 1;
      if (out != nullptr) std::memcpy(w, p, n), w += n;
      p += n;
    } else if (out != nullptr && detail::isEscapedASCII(c)) {
      w = put6(w, detail::escapeFor(c));
      ++p;
    } else if (out != nullptr && detail::isLineSeparator(p, end)) {
      w = put6(w, detail::escapeFor(p[2]));
      p += 3;
    } else {
      if (out != nullptr) *w++ = c;
      inString = c != '"';
      ++p;
    }
    if (out != nullptr) out->written(w);
  }
  return end;
}

}  // namespace sarnik::json::testing
