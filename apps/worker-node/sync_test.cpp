#include "apps/worker-node/sync.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "platform/error/testing/matchers.h"
#include "tests/support/temp_dir.h"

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

// The update check gets the stored server, else the server option, without trailing "/"; an
// installed update ends the cycle before anything else is sent (no server listens here).
TEST(SyncNode, UpdateCheckBaseURLAndInstalledUpdateEndsTheRun) {
  struct row {
    std::string stored;  // credential file, "" for none
    std::string base;
  };
  const row rows[] = {
      {"", "http://option.example"},
      {R"({"server":"http://stored.example/","token":""})", "http://stored.example"},
      {R"({"server":"http://stored.example","token":"t"})", "http://stored.example"},
      {R"({"server":"","token":"t"})", "http://option.example"},
  };
  for (const row& c : rows) {
    testing_support::tempDir dir;
    const std::string file = c.stored.empty() ? dir.join("none.json") : dir.writeFile("node.json", c.stored, 0600);
    std::string seen;
    int calls = 0;
    syncSteps steps;
    steps.checkForUpdate = [&](const std::string& base) -> Result<bool> {
      seen = base;
      ++calls;
      return true;
    };
    steps.processCollectionTasks = [](int64_t, credentials) { ADD_FAILURE() << "no collection after an update"; };
    EXPECT_OK(syncNode(file, "http://option.example//", "lab", "", steps)) << c.stored;
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, c.base) << c.stored;
  }
}

}  // namespace
}  // namespace sarnik
