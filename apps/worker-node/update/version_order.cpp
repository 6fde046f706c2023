// The numeric version order of release texts.
#include <algorithm>

#include "apps/worker-node/update/update.h"
#include "platform/text/text.h"

namespace sarnik {

std::vector<int64_t> numericVersion(std::string_view text) {
  std::string_view t = text::trimSpace(text);
  if (!t.empty() && t.front() == 'v') t.remove_prefix(1);
  std::vector<int64_t> out;
  // A part that is no signed decimal within int64 counts 0.
  for (std::string_view part : text::split(t, '.')) {
    out.push_back(text::parseInt64(text::trimAfterLastDigit(part)).value_or(0));
  }
  return out;
}

bool versionGreater(std::string_view a, std::string_view b) {
  const std::vector<int64_t> x = numericVersion(a), y = numericVersion(b);
  for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    const int64_t p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
    if (p != q) return p > q;
  }
  return false;
}

}  // namespace sarnik
