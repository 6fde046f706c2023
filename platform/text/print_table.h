#pragma once
// Printable non-ASCII code points as sorted, disjoint, inclusive ranges (see make_print_table.py).

#include <cstddef>
#include <cstdint>

namespace sarnik::text::detail {

struct runeRange {
  uint32_t Lo;
  uint32_t Hi;
};

extern const runeRange printableRanges[];
extern const size_t printableRangeCount;

}  // namespace sarnik::text::detail
