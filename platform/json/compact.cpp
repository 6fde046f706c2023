// The scanner's shared parts: the output buffer, the choice of scan path by what the CPU runs,
// and the jobs the reader asks for. The block loop is in internal/blocks.h, one source a path.

#include "platform/json/internal/compact.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/json/internal/scan.h"

namespace sarnik::json::detail {

void compactBuffer::makeRoom(size_t n) {
  if (sink_ != nullptr && capacity_ >= spillBytes) {
    sink_->append(data_.get(), size_);
    size_ = 0;
    if (capacity_ >= n) return;
  }
  size_t want = std::max(capacity_ * 2, size_ + n);
  if (sink_ != nullptr) want = std::max(want, spillBytes);
  auto bigger = std::make_unique_for_overwrite<char[]>(want);
  if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
  data_ = std::move(bigger);
  capacity_ = want;
}

namespace {

#if defined(__x86_64__)
// True when the CPU runs the AVX2 path (AVX2, PCLMUL, POPCNT, BMI1).
bool haveAVX2() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul") &&
           __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi");
  }();
  return yes;
}

// True when the CPU runs the AVX-512 path (AVX-512 F, BW and VBMI2, and what AVX2 needs).
bool haveAVX512() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return haveAVX2() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vbmi2");
  }();
  return yes;
}
#endif

}  // namespace

bool scanPathAvailable(scanPath path) {
  switch (path) {
    case scanPath::portable: return true;
#if defined(__x86_64__)
    case scanPath::SSE2: return true;  // part of x86-64
    case scanPath::AVX2: return haveAVX2();
    case scanPath::AVX512: return haveAVX512();
#else
    default: return false;
#endif
  }
  return false;
}

const char* compactOn(scanPath path, const char* p, const char* end, compaction& job) {
  if (!scanPathAvailable(path)) {
    std::fprintf(stderr, "json: scan path %d is not available on this CPU\n", static_cast<int>(path));
    std::abort();
  }
  switch (path) {
#if defined(__x86_64__)
    case scanPath::SSE2: return compactSSE2(p, end, job);
    case scanPath::AVX2: return compactAVX2(p, end, job);
    case scanPath::AVX512: return compactAVX512(p, end, job);
#endif
    default: return compactPortable(p, end, job);
  }
}

const char* compact(const char* p, const char* end, compaction& job) {
#if defined(__x86_64__)
  if (haveAVX512()) return compactAVX512(p, end, job);
  if (haveAVX2()) return compactAVX2(p, end, job);
  return compactSSE2(p, end, job);
#else
  return compactPortable(p, end, job);
#endif
}

void compactRange(const char* p, const char* end, compactBuffer& buf) {
  compaction job{.Out = &buf};
  (void)compact(p, end, job);
}

const char* containerEnd(const char* p, const char* end) {
  compaction job{.Container = true};
  return compact(p, end, job);
}

const char* stringEnd(const char* p, const char* end) {
  ++p;
  for (;;) {
    p = findAny<'"', '\\'>(p, end);
    if (p >= end) return end;
    if (*p == '"') return p + 1;
    p += 2;  // an escape; its second byte is never the closing quote
  }
}

}  // namespace sarnik::json::detail
