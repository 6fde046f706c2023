#pragma once
// Unicode simple case folding of non-ASCII code points, sorted by code point; code points not
// listed fold to themselves (see make_fold_table.py).

#include <cstddef>
#include <cstdint>

namespace sarnik::text::detail {

struct runeFold {
  uint32_t From;
  uint32_t To;
};

extern const runeFold simpleFolds[];
extern const size_t simpleFoldCount;

}  // namespace sarnik::text::detail
