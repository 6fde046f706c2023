// Value extents in validated text. Containers are measured 64 bytes at a time: string contents
// are masked out with the usual quote/backslash bit tricks and the brackets that remain are
// counted. AVX2 is taken at run time where the CPU has it.

#include "platform/json/extent.h"

#include <cstdint>
#include <cstring>

#include "platform/json/scan.h"

namespace sarnik::json::detail {

// Starts one past the opening quote and jumps between quotes and backslashes. A backslash skips
// itself and the byte after it, so an escaped quote is passed over rather than taken as the close.
// Text that ends inside the string gives end.
const char* stringEnd(const char* p, const char* end) {
  ++p;
  for (;;) {
    p = findAny<'"', '\\'>(p, end);
    if (p >= end) return end;
    if (*p == '"') return p + 1;
    p += 2;  // an escape; its second byte is never the closing quote
  }
}

// Strings are skipped whole through stringEnd, so brackets inside them never count. Any closer
// lowers depth without checking its kind, which relies on validated text. For "[{}]" depth goes 1,
// 2, 1, 0, and the result is p + 4.
const char* containerEndBytewise(const char* p, const char* end) {
  size_t depth = 0;
  for (;;) {
    p = findAny<'"', '[', ']', '{', '}'>(p, end);
    if (p >= end) return end;
    switch (*p) {
      case '"':
        p = stringEnd(p, end);
        continue;
      case '[':
      case '{':
        ++depth;
        break;
      default:
        if (--depth == 0) return p + 1;
        break;
    }
    ++p;
  }
}

namespace {

#ifdef SARNIK_JSON_AVX2
// inString, oddBackslash and depth carry from one 64-byte block to the next. Strings that cross a
// block edge are therefore still masked, and backslash runs that cross one still escape the right
// byte. A last block shorter than 64 bytes is read from the padded copy in tail.
SARNIK_AVX2_TARGET const char* scanAvx2(const char* p, const char* end) {
  uint64_t inString = 0;
  uint64_t oddBackslash = 0;
  int64_t depth = 0;
  char tail[80];
  for (const char* base = p; base < end; base += 64) {
    const char* block = end - base < 64 ? paddedTail(base, end, tail) : base;
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block) + 1);
    const __m256i fold = _mm256_set1_epi8(0x20);  // '[' -> '{', ']' -> '}'
    const __m256i loFolded = _mm256_or_si256(lo, fold);
    const __m256i hiFolded = _mm256_or_si256(hi, fold);
    const uint64_t quote = equalBits(lo, hi, '"');
    const uint64_t backslash = equalBits(lo, hi, '\\');
    const uint64_t open = equalBits(loFolded, hiFolded, '{');
    const uint64_t close = equalBits(loFolded, hiFolded, '}');
    // strings marks the bytes inside strings, and brackets under that mask are dropped before
    // counting.
    const uint64_t strings =
        stringBytes(prefixXorClmul(stringQuotes(quote, backslash, oddBackslash)), inString);
    // t is the closing bracket's index within the block, so the result points into the caller's
    // text even when the padded copy was scanned.
    if (const int t = closeInBlock(open & ~strings, close & ~strings, depth); t >= 0) {
      return base + t + 1;
    }
  }
  return end;
}
#endif

#ifdef __SSE2__
// Same walk as scanAvx2 with four 16-byte loads; each load's 16-bit mask is shifted by 16 * i into
// one 64-bit mask per byte kind.
const char* scanSse2(const char* p, const char* end) {
  uint64_t inString = 0;
  uint64_t oddBackslash = 0;
  int64_t depth = 0;
  char tail[80];
  for (const char* base = p; base < end; base += 64) {
    const char* block = end - base < 64 ? paddedTail(base, end, tail) : base;
    uint64_t quote = 0;
    uint64_t backslash = 0;
    uint64_t open = 0;
    uint64_t close = 0;
    for (int i = 0; i < 4; ++i) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block) + i);
      const __m128i folded = _mm_or_si128(b, _mm_set1_epi8(0x20));  // '[' -> '{', ']' -> '}'
      auto bits = [i](__m128i v) {
        return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(v))) << (16 * i);
      };
      quote |= bits(_mm_cmpeq_epi8(b, _mm_set1_epi8('"')));
      backslash |= bits(_mm_cmpeq_epi8(b, _mm_set1_epi8('\\')));
      open |= bits(_mm_cmpeq_epi8(folded, _mm_set1_epi8('{')));
      close |= bits(_mm_cmpeq_epi8(folded, _mm_set1_epi8('}')));
    }
    const uint64_t strings =
        stringBytes(prefixXor(stringQuotes(quote, backslash, oddBackslash)), inString);
    if (const int t = closeInBlock(open & ~strings, close & ~strings, depth); t >= 0) {
      return base + t + 1;
    }
  }
  return end;
}
#endif

}  // namespace

#ifdef SARNIK_JSON_AVX2
// The answer is computed once, in a function-local static, and is true only when all four features
// are reported.
bool haveAvx2() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul") &&
           __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi");
  }();
  return yes;
}
#endif

const char* containerEndSse2(const char* p, const char* end) {
#ifdef __SSE2__
  return scanSse2(p, end);
#else
  return containerEndBytewise(p, end);
#endif
}

// Falls back along the chain AVX2, then SSE2, then byte by byte, so each entry point answers on
// any CPU.
const char* containerEndAvx2(const char* p, const char* end) {
#ifdef SARNIK_JSON_AVX2
  if (haveAvx2()) return scanAvx2(p, end);
#endif
  return containerEndSse2(p, end);
}

const char* containerEnd(const char* p, const char* end) { return containerEndAvx2(p, end); }

}  // namespace sarnik::json::detail
