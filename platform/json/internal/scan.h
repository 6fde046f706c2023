#pragma once
// The SIMD helpers of the json facility, and the one place that asks the CPU what it runs: the
// first byte out of a small set, 16 bytes at a time where SSE2 is available, and the bit tricks
// of the 64-byte block scanner (escaped bytes, string masks, bracket depth). Internal to the
// json facility.

#include <cstddef>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define SARNIK_JSON_AVX2 1
#include <immintrin.h>
// Functions that use AVX2 are compiled for it and called only where haveAvx2() holds; those
// that use AVX-512 (with byte compression) only where haveAvx512() holds.
#define SARNIK_AVX2_TARGET __attribute__((target("avx2,pclmul,popcnt,bmi")))
#define SARNIK_AVX512_TARGET \
  __attribute__((target("avx512f,avx512bw,avx512vbmi2,avx2,pclmul,popcnt,bmi")))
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

// The escaped bytes of a block, resolved only where a backslash can matter, which most blocks
// lack. The quotes among them neither open nor close strings.
inline uint64_t escapedIfAny(uint64_t backslash, uint64_t& oddBackslash) {
  return (backslash | oddBackslash) != 0 ? escapedBytes(backslash, oddBackslash) : 0;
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

// The bytes inside strings (opening quote included) from the prefix XOR of the block's string
// quotes and the state carried from the block before, which is updated.
inline uint64_t stringBytes(uint64_t quoteParity, uint64_t& inString) {
  const uint64_t strings = quoteParity ^ inString;
  inString = uint64_t{0} - (strings >> 63);
  return strings;
}

// The bracket bookkeeping of one 64-byte block, given its brackets outside strings: the bit of
// the closing bracket that brings the depth to zero, or -1 with the depth carried past the block.
// After the k-th closing bracket of the block, at bit t, the depth is depth + (opening brackets
// before t) - k, so it can first be zero at the depth-th one; a block with fewer is passed over
// with a count, and the candidates are tested independently of each other.
inline int closeInBlock(uint64_t open, uint64_t close, int64_t& depth) {
  const int closes = __builtin_popcountll(close);
  if (closes < depth) {
    depth += __builtin_popcountll(open) - closes;
    return -1;
  }
  uint64_t rest = close;
  int64_t k = 0;
  for (; k + 1 < depth; ++k) rest &= rest - 1;
  for (; rest != 0; rest &= rest - 1) {
    ++k;
    const int t = __builtin_ctzll(rest);
    const uint64_t upTo = (uint64_t{2} << t) - 1;  // bits 0..t; all of them for t = 63
    if (depth + __builtin_popcountll(open & upTo) == k) {
      depth = 0;
      return t;
    }
  }
  depth += __builtin_popcountll(open) - closes;
  return -1;
}

// The last block, shorter than 64 bytes, copied and padded with blanks, which match nothing and
// are dropped as white space. The copy has 16 more blanks for 16-byte reads near its end.
inline const char* paddedTail(const char* base, const char* end, char (&tail)[80]) {
  std::memset(tail, ' ', sizeof tail);
  std::memcpy(tail, base, static_cast<size_t>(end - base));
  return tail;
}

#ifdef SARNIK_JSON_AVX2
// True when the CPU runs the AVX2 scanners (AVX2, PCLMUL, POPCNT, BMI1).
inline bool haveAvx2() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul") &&
           __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi");
  }();
  return yes;
}

// True when the CPU runs the AVX-512 scanner (AVX-512 F, BW and VBMI2, and what AVX2 needs).
inline bool haveAvx512() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return haveAvx2() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vbmi2");
  }();
  return yes;
}

SARNIK_AVX2_TARGET inline uint64_t prefixXorClmul(uint64_t x) {
  const __m128i product =
      _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<int64_t>(x)), _mm_set1_epi8(-1), 0);
  return static_cast<uint64_t>(_mm_cvtsi128_si64(product));
}

// The bits of a 64-byte block, given as two halves, that equal c.
SARNIK_AVX2_TARGET inline uint64_t equalBits(__m256i lo, __m256i hi, char c) {
  const __m256i want = _mm256_set1_epi8(c);
  const auto low = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, want)));
  const auto high = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, want)));
  return uint64_t{low} | uint64_t{high} << 32;
}
#endif

}  // namespace sarnik::json::detail
