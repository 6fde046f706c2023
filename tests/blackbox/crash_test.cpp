// The node killed with SIGKILL at random moments while it rewrites its credential file, its
// writes slowed down by a preloaded library to widen the window: the file is always whole and
// holds the token, and nothing but the lock and one owner-only temporary file is ever left.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apps/worker-node/server/testing/fake_server.h"
#include "tests/node_support/credential_file.h"
#include "tests/node_support/node_process.h"
#include "tests/node_support/run_node.h"
#include "tests/support/file_helpers.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using sarnik::server::testing::fakeServer;
using sarnik::support::testing::credentialText;
using sarnik::support::testing::exists;
using sarnik::support::testing::fileMode;
using sarnik::support::testing::isDynamicExecutable;
using sarnik::support::testing::isWholeCredentialFile;
using sarnik::support::testing::nodeBinary;
using sarnik::support::testing::nodeExit;
using sarnik::support::testing::nodeProcess;
using sarnik::support::testing::readFile;
using sarnik::support::testing::tempDir;

TEST(CrashSafety, KilledWhileRewritingTheCredentialFile) {
  if (!isDynamicExecutable(nodeBinary())) {
    GTEST_SKIP() << nodeBinary() << " is linked statically: it cannot load the library that slows "
                 << "its writes down; the dynamic build runs this test";
  }
  // Kills that come after the run has ended do not count; runs vary in length.
  constexpr int kills = 120, maxRuns = 400;

  fakeServer server;
  server.answer("GET /api/backend/worker-nodes/config", 200,
                R"({"uploads_enabled":true,"inventory_interval_minutes":0,"heartbeat_interval_minutes":0})");
  server.answer("POST /api/backend/worker-nodes/heartbeat", 200, "{}");
  server.answer("POST /api/backend/worker-nodes/inventory", 200, "{}");
  server.answer("POST /api/backend/worker-nodes/collection/claim", 200, R"({"available":false})");
  tempDir dir;
  const std::string folder = dir.join("config/sarnik"), credFile = folder + "/node.json";
  dir.writeFile("config/sarnik/node.json", credentialText(server.url(), "tok-1", 0, 0, 0, 0), 0600);
  const std::vector<std::string> args = {"-credential-file", credFile, "-no-autostart", "-no-update"};
  const std::map<std::string, std::string> env = {
      {"HOME", dir.path()},
      {"LD_PRELOAD", SARNIK_SLOW_WRITES},
      {"SARNIK_SLOW_WRITES_US", "3000"},
      {"SARNIK_SLOW_WRITES_MARK", dir.join("slowed")},
      // The preloaded library comes before an AddressSanitizer runtime; that order is harmless here.
      {"ASAN_OPTIONS", "verify_asan_link_order=0"},
  };

  // Every run rewrites the file twice (after the policy, after the uploads); an undisturbed run
  // gives the range the kills are spread over.
  nodeExit whole = nodeProcess(args, env).wait(30s);
  ASSERT_EQ(whole.Status, 0) << whole.Stderr;
  ASSERT_TRUE(exists(dir.join("slowed"))) << "the preloaded library never slowed a write of the credential file";
  const auto runTime = whole.Took;

  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<long> moment(0, runTime.count() * 1000);
  int killed = 0, leftovers = 0, finished = 0;
  for (int i = 0; i < maxRuns && killed < kills && !::testing::Test::HasFailure(); i++) {
    SCOPED_TRACE("run " + std::to_string(i) + ", seed " + std::to_string(seed));
    nodeProcess node(args, env);
    std::this_thread::sleep_for(std::chrono::microseconds(moment(rng)));
    node.kill();
    nodeExit end = node.wait(30s);
    if (end.Signal == SIGKILL) {
      killed++;
    } else {
      EXPECT_EQ(end.Status, 0) << end.Stderr;
      finished++;
    }

    const std::string text = readFile(credFile);
    EXPECT_TRUE(isWholeCredentialFile(text)) << text;
    EXPECT_NE(text.find("\"token\": \"tok-1\""), std::string::npos) << text;
    EXPECT_EQ(fileMode(credFile), 0600u);
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string name = entry.path().filename();
      if (name == "node.json.tmp") {
        leftovers++;
        EXPECT_EQ(fileMode(entry.path()), 0600u);
      } else if (name == "node.json.state" || name == "node.json.state.tmp") {
        EXPECT_EQ(fileMode(entry.path()), 0600u);  // the run's record, written last in the run
      } else {
        EXPECT_TRUE(name == "node.json" || name == "node.json.lock") << "left over: " << name;
      }
    }
  }
  std::cout << "[ measured ] undisturbed run " << runTime.count() << " ms; " << killed << " kills (seed " << seed
            << "): " << leftovers << " left a temporary file behind; " << finished << " runs ended before the kill\n";
  EXPECT_EQ(killed, kills);
  // Kills that leave the temporary file behind landed inside a rewrite: the test did reach the
  // window it is about.
  EXPECT_GT(leftovers, 0);
}

}  // namespace
