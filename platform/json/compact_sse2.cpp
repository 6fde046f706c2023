// The block scanner with SSE2: the masks from four 16-byte compares per byte class, the kept
// bytes copied run by run. Compiled with -msse2 (always there on x86-64).

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

#include "platform/json/internal/blocks.h"
#include "platform/json/internal/compact.h"
#include "platform/json/internal/escapes.h"

namespace sarnik::json::detail {
namespace {

struct sse2Traits : portableBitTricks, runByRunOutput {
  static constexpr bool copiesTail = true;

  struct set {
    __m128i operator()(char c) const { return _mm_set1_epi8(c); }
  };
  using constants = byteConstants<set>;
  using block = const char*;

  static block load(const char* src, size_t, const constants&) { return src; }

  template <bool Emit>
  static blockMasks masks(const block& src, const constants& c) {
    blockMasks m;
    uint64_t e2 = 0;
    uint64_t x80 = 0;
    uint64_t xA8 = 0;
    for (int i = 0; i < 4; ++i) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src) + i);
      const __m128i folded = _mm_or_si128(b, c.Fold);
      auto bits = [i](__m128i v) {
        return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(v))) << (16 * i);
      };
      auto eq = [&b](__m128i want) { return _mm_cmpeq_epi8(b, want); };
      m.Quote |= bits(eq(c.Quote));
      m.Backslash |= bits(eq(c.Backslash));
      m.Open |= bits(_mm_cmpeq_epi8(folded, c.OpenBrace));
      m.Close |= bits(_mm_cmpeq_epi8(folded, c.CloseBrace));
      if constexpr (Emit) {
        m.Low |= bits(_mm_cmpeq_epi8(_mm_min_epu8(b, c.Fold), b));
        const __m128i angle = _mm_cmpeq_epi8(_mm_or_si128(b, c.Two), c.Greater);
        m.Special |= bits(_mm_or_si128(angle, eq(c.Ampersand)));
        e2 |= bits(eq(c.E2));
        x80 |= bits(eq(c.X80));
        xA8 |= bits(_mm_cmpeq_epi8(_mm_or_si128(b, c.One), c.A9));
        m.Space |= bits(_mm_or_si128(_mm_or_si128(eq(c.Blank), eq(c.Tab)),
                                     _mm_or_si128(eq(c.Newline), eq(c.Return))));
        m.Punctuation |= bits(_mm_or_si128(eq(c.Comma), eq(c.Colon)));
      }
    }
    if constexpr (Emit) m.Special |= separatorStarts(e2, x80, xA8);
    return m;
  }
};

}  // namespace

const char* compactSSE2(const char* p, const char* end, compaction& job) {
  return compactWithTraits<sse2Traits>(p, end, job);
}

}  // namespace sarnik::json::detail
