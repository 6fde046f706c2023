#pragma once
// Block scanning shared by the reader and the writer: the first byte out of a small set, 16
// bytes at a time where SSE2 is available. Internal to the json facility.

#include <cstddef>
#include <cstdint>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace sarnik::json::detail {

// The bits of a 16-byte block at p that equal one of C...; bit i stands for p[i].
#ifdef __SSE2__
template <char... C>
inline unsigned blockMask(const char* p) {
  const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i hits = _mm_setzero_si128();
  ((hits = _mm_or_si128(hits, _mm_cmpeq_epi8(block, _mm_set1_epi8(C)))), ...);
  return static_cast<unsigned>(_mm_movemask_epi8(hits));
}
#endif

// The first byte in [p, end) that equals one of C..., or end.
template <char... C>
inline const char* findAny(const char* p, const char* end) {
#ifdef __SSE2__
  while (end - p >= 16) {
    if (unsigned bits = blockMask<C...>(p)) return p + __builtin_ctz(bits);
    p += 16;
  }
#endif
  while (p < end && ((*p != C) && ...)) ++p;
  return p;
}

// The bytes preceded by an odd run of backslashes: the escaped ones.
inline uint64_t escapedBytes(uint64_t backslash, uint64_t& oddCarry) {
  constexpr uint64_t even = 0x5555555555555555ULL;
  const uint64_t startEdges = backslash & ~(backslash << 1);
  // An odd run ending the previous block escapes this block's first byte: flip its parity.
  const uint64_t evenStartMask = even ^ oddCarry;
  const uint64_t evenStarts = startEdges & evenStartMask;
  const uint64_t oddStarts = startEdges & ~evenStartMask;
  const uint64_t evenCarries = backslash + evenStarts;
  uint64_t oddCarries = 0;
  const bool endsOdd = __builtin_add_overflow(backslash, oddStarts, &oddCarries);
  oddCarries |= oddCarry;
  oddCarry = endsOdd ? 1 : 0;
  const uint64_t evenCarryEnds = evenCarries & ~backslash;
  const uint64_t oddCarryEnds = oddCarries & ~backslash;
  return (evenCarryEnds & ~even) | (oddCarryEnds & even);
}

inline uint64_t prefixXor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

}  // namespace sarnik::json::detail
