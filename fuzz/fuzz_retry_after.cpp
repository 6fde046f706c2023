// Reads arbitrary bytes as a Retry-After value and holds the decimal readings and both wait
// rules against a slow reference that works on the digit string with wide arithmetic.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "apps/worker-node/collection/page.h"
#include "platform/text/text.h"

namespace {

using namespace sarnik;

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_retry_after: %s\n", what);
    std::abort();
  }
}

struct reading {
  bool Reads = false;       // a sign, then digits only
  bool OutOfRange = false;  // beyond the signed 64-bit range; Value is then the nearest limit
  int64_t Value = 0;
};

// Sign, then digits only; the value saturates at the 64-bit limits.
reading reference(std::string_view text) {
  reading r;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return r;
  for (char c : text) {
    if (c < '0' || c > '9') return r;
  }
  r.Reads = true;
  __int128 magnitude = 0;
  for (char c : text) {
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > (static_cast<__int128>(1) << 64)) break;  // beyond both limits already
  }
  const __int128 v = negative ? -magnitude : magnitude;
  if (v > std::numeric_limits<int64_t>::max()) {
    r.OutOfRange = true;
    r.Value = std::numeric_limits<int64_t>::max();
  } else if (v < std::numeric_limits<int64_t>::min()) {
    r.OutOfRange = true;
    r.Value = std::numeric_limits<int64_t>::min();
  } else {
    r.Value = static_cast<int64_t>(v);
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const reading want = reference(text);
  const std::optional<int64_t> exact = text::parseInt64(text);
  const std::optional<int64_t> saturating = text::parseInt64Saturating(text);
  require(saturating.has_value() == want.Reads, "saturating reading differs in form");
  require(exact.has_value() == (want.Reads && !want.OutOfRange), "exact reading differs in form");
  if (want.Reads) require(*saturating == want.Value, "saturating value differs");
  if (exact) require(*exact == want.Value, "exact value differs");

  const std::optional<std::string> header = text;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const int64_t expected =
        want.Reads && !want.OutOfRange && want.Value >= 1 ? want.Value : int64_t{5} << attempt;
    require(rateLimitWait(header, attempt) == expected, "rate-limit wait differs");
  }
  const int64_t asked = want.Reads ? want.Value : 0;
  require(jsonSourceRetryAfter(header) == (asked < 60 ? 900 : asked), "JSON source wait differs");
  require(jsonSourceRetryAfter(std::nullopt) == 900, "absent header does not wait 900");
  return 0;
}
