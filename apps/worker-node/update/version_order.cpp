// The numeric version order of release texts.
#include <algorithm>
#include <charconv>

#include "apps/worker-node/update/update.h"
#include "platform/text/text.h"

namespace sarnik {
namespace {

// An optional sign and one or more ASCII digits, nothing else, within int64; else 0.
int64_t signedOrZero(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  // from_chars takes "-" itself but no "+"; the digits were checked above.
  if (s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

}  // namespace

std::vector<int64_t> numericVersion(std::string_view text) {
  std::string_view t = text::trimSpace(text);
  if (!t.empty() && t.front() == 'v') t.remove_prefix(1);
  std::vector<int64_t> out;
  for (std::string_view part : text::split(t, '.')) out.push_back(signedOrZero(text::trimAfterLastDigit(part)));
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
