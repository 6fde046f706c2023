// Version texts from the update manifest: two texts (the input split at its first NUL) against
// the properties of the numeric order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "apps/worker-node/update/update.h"
#include "platform/text/text.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// One part per dot of the text that is left after trimming and the "v".
size_t expectedParts(std::string_view s) {
  std::string_view t = sarnik::text::trimSpace(s);
  if (!t.empty() && t.front() == 'v') t.remove_prefix(1);
  size_t dots = 0;
  for (char c : t) dots += c == '.';
  return dots + 1;
}

// The order spelled out: lists padded with zeros, compared part by part.
int compare(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
  for (size_t i = 0; i < a.size() || i < b.size(); ++i) {
    const int64_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nul = in.find('\0');
  const std::string_view a = in.substr(0, nul);
  const std::string_view b = nul == std::string_view::npos ? std::string_view("1.9.1") : in.substr(nul + 1);

  const std::vector<int64_t> x = sarnik::numericVersion(a), y = sarnik::numericVersion(b);
  check(x.size() == expectedParts(a));
  check(y.size() == expectedParts(b));
  const bool ab = sarnik::versionGreater(a, b), ba = sarnik::versionGreater(b, a);
  check(!(ab && ba));
  check(!sarnik::versionGreater(a, a));
  check(ab == (compare(x, y) > 0));
  check(ba == (compare(x, y) < 0));
  return 0;
}
