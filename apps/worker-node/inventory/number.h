#pragma once
// Number reading shared by the memory and GPU probes.

#include <cstdint>
#include <limits>
#include <string_view>

#include "platform/text/text.h"

namespace sarnik::inventory_detail {

// Unsigned decimal where a figure too large for 64 bits reads as the largest value and anything
// that is not digits reads as 0: these probes report a best effort, never an error.
inline uint64_t saturatingNumber(std::string_view s) {
  if (auto n = text::parseUint64(s)) return *n;
  if (s.empty()) return 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
  }
  return std::numeric_limits<uint64_t>::max();
}

}  // namespace sarnik::inventory_detail
