#pragma once
// The first byte out of a small set, 16 bytes at a time where SSE2 is available: how the reader
// finds the end of a string. Internal to the json facility.
//
//   const char* q = detail::findAny<'"', '\\'>(p, end);   // end when there is none

#include <cstddef>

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

}  // namespace sarnik::json::detail
