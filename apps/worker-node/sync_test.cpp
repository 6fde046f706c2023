#include "apps/worker-node/sync.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "apps/worker-node/server/api_request.h"
#include "apps/worker-node/server/endpoints.h"
#include "apps/worker-node/server/testing/fake_server.h"
#include "platform/error/testing/matchers.h"
#include "platform/http/http.h"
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
    support::testing::tempDir dir;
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

// When asked to (scheduled runs), a manifest request whose connection was refused ends the run
// with that error before the policy is asked for; a manifest answered with an error status only
// skips the update, and so does a refused one otherwise.
TEST(SyncNode, ManifestRequestThatFailsOnTheTransportEndsAScheduledRun) {
  std::string refusedURL;
  {
    server::testing::fakeServer gone;
    refusedURL = gone.url();
  }  // closed: its port now refuses connections
  server::testing::fakeServer srv;
  srv.answer("GET /downloads/worker-node-update.json", 500, R"({"detail":"down for a moment"})");
  srv.answer("GET " + std::string(configPath), 403, R"({"detail":"paused"})");

  struct row {
    bool refused;
    bool stop;
    bool ends;
  };
  for (const auto [refused, stop, ends] : {row{true, true, true}, row{false, true, false}, row{true, false, false}}) {
    resetServerWaitForTesting();
    support::testing::tempDir dir;
    const std::string file = dir.writeFile(
        "node.json", R"({"server":")" + srv.url() + R"(","node_id":"n","token":"t"})", 0600);
    const size_t before = srv.requestsTo("GET " + std::string(configPath)).size();
    syncSteps steps;
    steps.stopWhenUnreachable = stop;
    steps.checkForUpdate = [&](const std::string& base) -> Result<bool> {
      const std::string url = (refused ? refusedURL : base) + "/downloads/worker-node-update.json";
      if (Error err = apiSend("GET", url, "", noBody, std::chrono::seconds(5))) return err;
      return false;
    };
    Error err = syncNode(file, srv.url(), "lab", "", steps);
    ASSERT_TRUE(err) << refused << stop;
    const size_t policyRequests = srv.requestsTo("GET " + std::string(configPath)).size() - before;
    if (ends) {
      EXPECT_NE(err.find<http::transportFailure>(), nullptr) << err.text();
      EXPECT_EQ(policyRequests, 0u);
    } else {
      EXPECT_NE(err.find<apiError>(), nullptr) << err.text();  // the policy's 403
      EXPECT_EQ(policyRequests, 1u) << refused << stop;
    }
  }
  resetServerWaitForTesting();
}

}  // namespace
}  // namespace sarnik
