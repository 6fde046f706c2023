// The block scanner in portable code: the masks built byte by byte, the kept bytes copied run by
// run. It is the scan of CPUs without a path of their own.

#include <cstddef>
#include <cstdint>

#include "platform/json/internal/blocks.h"
#include "platform/json/internal/compact.h"
#include "platform/json/internal/escapes.h"

namespace sarnik::json::detail {
namespace {

struct portableTraits : portableBitTricks, runByRunOutput {
  static constexpr bool copiesTail = true;
  struct constants {};
  using block = const char*;

  static block load(const char* src, size_t, const constants&) { return src; }

  template <bool Emit>
  static blockMasks masks(const block& b, const constants&) {
    blockMasks m;
    uint64_t e2 = 0;
    uint64_t x80 = 0;
    uint64_t xA8 = 0;
    for (unsigned i = 0; i < 64; ++i) {
      const char c = b[i];
      const uint64_t bit = uint64_t{1} << i;
      if (c == '"') m.Quote |= bit;
      if (c == '\\') m.Backslash |= bit;
      if (c == '{' || c == '[') m.Open |= bit;
      if (c == '}' || c == ']') m.Close |= bit;
      if constexpr (Emit) {
        if (static_cast<unsigned char>(c) <= 0x20) m.Low |= bit;
        if (isEscapedASCII(c)) m.Special |= bit;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') m.Space |= bit;
        if (c == ',' || c == ':') m.Punctuation |= bit;
        if (c == lineSeparatorLead[0]) e2 |= bit;
        if (c == lineSeparatorLead[1]) x80 |= bit;
        if (c == lineSeparatorLast || c == paragraphSeparatorLast) xA8 |= bit;
      }
    }
    if constexpr (Emit) m.Special |= separatorStarts(e2, x80, xA8);
    return m;
  }
};

}  // namespace

const char* compactPortable(const char* p, const char* end, compaction& job) {
  return compactWithTraits<portableTraits>(p, end, job);
}

}  // namespace sarnik::json::detail
