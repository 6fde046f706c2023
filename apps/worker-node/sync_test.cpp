#include "apps/worker-node/sync.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace sarnik {
namespace {

TEST(UploadDue, StrictIntervalArithmetic) {
  constexpr int64_t now = 1'700'000'000;
  constexpr int64_t max = std::numeric_limits<int64_t>::max();
  constexpr int64_t min = std::numeric_limits<int64_t>::min();
  struct row {
    int64_t last, interval;
    bool due;
  };
  const row rows[] = {
      {now - 299, 5, false}, {now - 300, 5, true}, {now - 301, 5, true},
      {now, 0, true},        {now + 1, 0, false},  {now - 1, -1, true},
      {now + 100, 5, false}, {0, 5, true},         {max, 5, false},
      // Overflowing differences and products wrap, as two's complement arithmetic does.
      {min, 5, false},       {now, max, true},
  };
  for (const row& c : rows) EXPECT_EQ(uploadDue(now, c.last, c.interval), c.due) << c.last << " " << c.interval;
}

}  // namespace
}  // namespace sarnik
