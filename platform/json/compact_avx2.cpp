// The block scanner with AVX2: the masks from two 32-byte compares per byte class, strings by
// carry-less multiplication, and the kept bytes packed sixteen at a time with byte shuffles.
// Compiled with -mavx2 -mpclmul -mpopcnt -mbmi and called only where the CPU has them.

#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/json/internal/blocks.h"
#include "platform/json/internal/compact.h"
#include "platform/json/internal/escapes.h"

namespace sarnik::json::detail {
namespace {

// For eight bytes with a mask of those to remove: the positions of the bytes kept, in order,
// one per byte.
constexpr std::array<uint64_t, 256> keptPositions = [] {
  std::array<uint64_t, 256> t{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    unsigned k = 0;
    for (unsigned i = 0; i < 8; ++i) {
      if (((mask >> i) & 1) == 0) t[mask] |= uint64_t{i} << (8 * k++);
    }
  }
  return t;
}();

// Row r joins two packed halves of 16 bytes after r bytes left the low half: the low half's
// 8 - r bytes, then the high half's from byte 8 on.
constexpr std::array<std::array<char, 16>, 9> joinHalves = [] {
  std::array<std::array<char, 16>, 9> t{};
  for (unsigned r = 0; r <= 8; ++r) {
    for (unsigned j = 0; j < 16; ++j) {
      const unsigned from = j < 8 - r ? j : j + r;
      t[r][j] = static_cast<char>(from < 16 ? from : 0x80);
    }
  }
  return t;
}();

// Stores the 16 bytes without those marked in remove, packed, and returns the position after
// the last one kept.
inline char* pack16(char* w, __m128i bytes, unsigned remove) {
  const unsigned low = remove & 0xFF;
  const unsigned high = remove >> 8;
  const __m128i positions =
      _mm_add_epi8(_mm_set_epi64x(static_cast<int64_t>(keptPositions[high]),
                                  static_cast<int64_t>(keptPositions[low])),
                   _mm_set_epi64x(0x0808080808080808, 0));
  const __m128i halves = _mm_shuffle_epi8(bytes, positions);
  const __m128i join = _mm_loadu_si128(
      reinterpret_cast<const __m128i*>(joinHalves[static_cast<size_t>(__builtin_popcount(low))].data()));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(w), _mm_shuffle_epi8(halves, join));
  return w + 16 - __builtin_popcount(remove);
}

// Blocks with escapes go run by run (runByRunOutput::emitEscaped); the others are packed here.
struct avx2Traits : carrylessBitTricks, runByRunOutput {
  static constexpr bool copiesTail = true;

  struct set {
    __m256i operator()(char c) const { return _mm256_set1_epi8(c); }
  };
  using constants = byteConstants<set>;
  struct block {
    __m256i Lo, Hi;
  };

  static block load(const char* src, size_t, const constants&) {
    return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)),
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src) + 1)};
  }

  // The bits of a 64-byte block, given as two halves of compare results.
  static uint64_t maskBits(__m256i lo, __m256i hi) {
    const auto low = static_cast<uint32_t>(_mm256_movemask_epi8(lo));
    const auto high = static_cast<uint32_t>(_mm256_movemask_epi8(hi));
    return uint64_t{low} | uint64_t{high} << 32;
  }
  // The bits of a block, given as two halves, that equal want.
  static uint64_t equalBits(__m256i lo, __m256i hi, __m256i want) {
    return maskBits(_mm256_cmpeq_epi8(lo, want), _mm256_cmpeq_epi8(hi, want));
  }

  template <bool Emit>
  static blockMasks masks(const block& b, const constants& c) {
    blockMasks m;
    const __m256i lo = b.Lo;
    const __m256i hi = b.Hi;
    const __m256i loFolded = _mm256_or_si256(lo, c.Fold);
    const __m256i hiFolded = _mm256_or_si256(hi, c.Fold);
    m.Quote = equalBits(lo, hi, c.Quote);
    m.Backslash = equalBits(lo, hi, c.Backslash);
    m.Open = equalBits(loFolded, hiFolded, c.OpenBrace);
    m.Close = equalBits(loFolded, hiFolded, c.CloseBrace);
    if constexpr (Emit) {
      m.Low = maskBits(_mm256_cmpeq_epi8(_mm256_min_epu8(lo, c.Fold), lo),
                       _mm256_cmpeq_epi8(_mm256_min_epu8(hi, c.Fold), hi));
      m.Special = equalBits(_mm256_or_si256(lo, c.Two), _mm256_or_si256(hi, c.Two), c.Greater) |
                  equalBits(lo, hi, c.Ampersand);
      m.Space = equalBits(lo, hi, c.Blank) | equalBits(lo, hi, c.Tab) | equalBits(lo, hi, c.Newline) |
                equalBits(lo, hi, c.Return);
      m.Punctuation = equalBits(lo, hi, c.Comma) | equalBits(lo, hi, c.Colon);
      const uint64_t e2 = equalBits(lo, hi, c.E2);
      if (e2 != 0) {
        m.Special |= separatorStarts(e2, equalBits(lo, hi, c.X80),
                                     equalBits(_mm256_or_si256(lo, c.One), _mm256_or_si256(hi, c.One), c.A9));
      }
    }
    return m;
  }

  static char* storeKept(char* w, const block& b, const char*, const blockPlan& plan, const char*) {
    const uint64_t drop = plan.Drop;
    if (drop == 0) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(w), b.Lo);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(w) + 1, b.Hi);
      return w + 64;
    }
    w = pack16(w, _mm256_castsi256_si128(b.Lo), static_cast<unsigned>(drop & 0xFFFF));
    w = pack16(w, _mm256_extracti128_si256(b.Lo, 1), static_cast<unsigned>((drop >> 16) & 0xFFFF));
    w = pack16(w, _mm256_castsi256_si128(b.Hi), static_cast<unsigned>((drop >> 32) & 0xFFFF));
    return pack16(w, _mm256_extracti128_si256(b.Hi, 1), static_cast<unsigned>(drop >> 48));
  }
};

}  // namespace

const char* compactAVX2(const char* p, const char* end, compaction& job) {
  return compactWithTraits<avx2Traits>(p, end, job);
}

}  // namespace sarnik::json::detail
