// How the built node spares the server across runs: the wait for its own moment of the minute
// under cron, the deferral after failures and Retry-After, the release rollout over an hour and
// the refused release that is not fetched again.

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apps/worker-node/contact/schedule.h"
#include "apps/worker-node/server/testing/fake_server.h"
#include "platform/digest/digest.h"
#include "tests/node_support/node_process.h"
#include "tests/node_support/run_node.h"
#include "tests/support/file_helpers.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

using sarnik::server::testing::cannedAnswer;
using sarnik::server::testing::configKey;
using sarnik::server::testing::fakeServer;
using sarnik::server::testing::recordedRequest;
using sarnik::support::testing::builtVersion;
using sarnik::support::testing::nodeBinary;
using sarnik::support::testing::nodeProcess;
using sarnik::support::testing::readFile;
using sarnik::support::testing::runProgram;
using sarnik::support::testing::runResult;
using sarnik::support::testing::tempDir;
using Clock = std::chrono::system_clock;

// The update manifest and the release file it names; FleetRollout answers both, and the
// refused-release test counts the requests to releaseKey to tell whether the file was fetched
// again.
constexpr const char* manifestKey = "GET /downloads/worker-node-update.json";
constexpr const char* releaseKey = "GET /downloads/sarnik-node-next";
constexpr const char* invocationID = "0123456789abcdef0123456789abcdef";
// With uploads off, every run that fetches this policy ends by printing "Upload paused by
// administrator", which the tests use as the sign that a run reached the server.
const std::string pausedPolicy = R"({"uploads_enabled":false,"inventory_interval_minutes":60,"heartbeat_interval_minutes":60})";

int64_t msOfMinute(Clock::time_point t) { return sarnik::millisecondOfMinute(t); }

// The first "node-N" whose value of f satisfies want.
template <class F, class P>
std::string pickNodeID(F f, P want) {
  for (int i = 0;; i++) {
    std::string id = "node-" + std::to_string(i);
    if (want(f(id))) return id;
  }
}

class FleetRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path is set here, but no file exists until a test calls enrolled.
    credFile = dir.join("config/sarnik/node.json");
    server.answer(configKey, 200, pausedPolicy);
  }

  // Both last times are set to now, so with 60-minute intervals neither inventory nor heartbeat is
  // due during the test.
  void enrolled(const std::string& nodeID) {
    const std::string now = std::to_string(std::time(nullptr));
    dir.writeFile("config/sarnik/node.json",
                  R"({"server":")" + server.url() + R"(","node_id":")" + nodeID +
                      R"(","token":"tok-1","node_label":"lab","inventory_interval_minutes":60,)"
                      R"("heartbeat_interval_minutes":60,"last_inventory_at":)" +
                      now + R"(,"last_heartbeat_at":)" + now + "}\n",
                  0600);
  }

  enum class started { byHand, timer, cron };
  runResult run(started how, const std::string& program = nodeBinary()) {
    std::vector<std::string> args{"-server", server.url(), "-credential-file", credFile, "-no-autostart"};
    if (how != started::byHand) args.push_back("-scheduled-run");
    // PATH names a directory that does not exist, so the node finds no programs through it.
    std::map<std::string, std::string> env{{"HOME", dir.path()}, {"PATH", "/nonexistent-sarnik-test-path"}};
    // Only timer-started runs get INVOCATION_ID; cron and by-hand runs differ from each other only
    // by the -scheduled-run flag.
    if (how == started::timer) env["INVOCATION_ID"] = invocationID;
    return runProgram(program, args, env);
  }

  size_t requestCount() const { return server.requests().size(); }

  tempDir dir;
  fakeServer server;
  std::string credFile;
};

TEST_F(FleetRun, CronStartedRunsContactTheServerAtTheirOwnSecond) {
  // A node whose own moment lies 3 to 4 seconds ahead.
  const int64_t start = msOfMinute(Clock::now());
  // Picks a node whose cron wait from the current millisecond of the minute is 3000 to 3999 ms,
  // long enough for the wait to be measured and short enough to keep the test quick.
  const std::string id = pickNodeID([](const std::string& s) { return sarnik::ownMillisecond(s); },
                                    [&](int64_t own) {
                                      const int64_t ahead = sarnik::cronWait(start, own).count();
                                      return ahead >= 3000 && ahead < 4000;
                                    });
  const int64_t own = sarnik::ownMillisecond(id);
  enrolled(id);
  Clock::time_point first{};
  // Records the time of the first request only, since later requests would overwrite it otherwise.
  server.onRequest([&](const recordedRequest&) {
    if (first == Clock::time_point{}) first = Clock::now();
  });
  const auto began = Clock::now();
  runResult r = run(started::cron);
  EXPECT_EQ(r.Stdout, "Upload paused by administrator\n") << r.Stderr;
  EXPECT_EQ(r.Stderr, "");
  ASSERT_NE(first, Clock::time_point{});
  // 500 ms below the 3000 ms lower bound of the chosen wait, leaving room for time spent before
  // began and for clock steps.
  EXPECT_GE(first - began, std::chrono::milliseconds(2500));
  // The first request leaves within a second of the own moment (loopback, a loaded machine).
  EXPECT_LT(sarnik::cronWait(own, msOfMinute(first)).count(), 1000) << "own " << own;

  // The same node started by a timer or by hand must not wait for its own moment.
  for (started how : {started::timer, started::byHand}) {
    first = Clock::time_point{};
    const auto t0 = Clock::now();
    const int64_t ahead = sarnik::cronWait(msOfMinute(t0), own).count();
    runResult other = run(how);
    EXPECT_EQ(other.Status, 0) << other.Stderr;
    ASSERT_NE(first, Clock::time_point{});
    // A small wait cannot be told apart from start-up time, so the check runs only when the cron
    // wait would exceed 2 s. With ahead = 3500, the first request must leave within 3000 ms.
    if (ahead > 2000) {
      EXPECT_LT(first - t0, std::chrono::milliseconds(ahead - 500)) << "no wait";
    }
  }
}

TEST_F(FleetRun, AScheduledRunWhileTheLastOneGoesOnSendsNothing) {
  enrolled("node-1");
  // The first run hangs in its policy fetch until the test lets it go.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, arrived = false;
  server.onRequest([&](const recordedRequest& req) {
    if (req.Path != "/api/backend/worker-nodes/config") return;
    std::unique_lock lock(mu);
    // Later config fetches, from the by-hand run and the run after release, pass at once because
    // arrived stays true.
    if (arrived) return;  // only the first run's fetch is held
    arrived = true;
    cv.notify_all();
    // Blocks this server callback, and with it the first run's fetch, for up to 20 s until release
    // is set.
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
  });
  const std::vector<std::string> args{"-server", server.url(), "-credential-file", credFile, "-no-autostart",
                                      "-scheduled-run"};
  const std::map<std::string, std::string> env{
      {"HOME", dir.path()}, {"PATH", "/nonexistent"}, {"INVOCATION_ID", invocationID}};
  nodeProcess first(args, env);
  {
    std::unique_lock lock(mu);
    // The second run starts only once the first one is known to be inside its fetch, so the
    // overlap is certain.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived; }));
  }
  const size_t sent = requestCount();
  runResult second = run(started::timer);
  EXPECT_EQ(second.Status, 0);
  EXPECT_EQ(second.Stdout, "Another run of this node is still in progress\n");
  // The timer run that finds another run in progress sends no request at all.
  EXPECT_EQ(requestCount(), sent);
  runResult byHand = run(started::byHand);  // runs by hand are not held back
  EXPECT_EQ(byHand.Stdout, "Upload paused by administrator\n") << byHand.Stderr;
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(first.wait(std::chrono::seconds(30)).Stdout, "Upload paused by administrator\n");
  runResult after = run(started::timer);
  EXPECT_EQ(after.Stdout, "Upload paused by administrator\n") << after.Stderr;
}

TEST_F(FleetRun, RetryAfterDefersScheduledRunsButNotRunsByHand) {
  enrolled("node-1");
  // Every config fetch gets 503 with Retry-After: 300, including the by-hand run's fetch at the
  // end.
  server.answer(configKey, [](const recordedRequest&) {
    cannedAnswer a{503, R"({"detail":"busy"})"};
    a.Headers = {{"Retry-After", "300"}};
    return a;
  });
  // Taken before the first run, so the deferral end must be at least 300 s later than this.
  const int64_t before = std::time(nullptr);
  runResult first = run(started::timer);
  EXPECT_EQ(first.Status, 1);
  EXPECT_EQ(first.Stderr, "Sarnik node error: Sarnik API error (503): busy\n");

  const size_t sent = requestCount();
  runResult deferred = run(started::timer);
  EXPECT_EQ(deferred.Status, 0);
  EXPECT_EQ(deferred.Stderr, "");
  EXPECT_EQ(requestCount(), sent) << "a deferred run sends nothing";
  // "Server contact deferred until 2026-12-17 14:03:27 UTC", 300 s after the answer.
  ASSERT_TRUE(deferred.Stdout.starts_with("Server contact deferred until ")) << deferred.Stdout;
  std::tm parts{};
  // Skips the 30 characters of "Server contact deferred until " and parses the rest as a UTC time.
  const char* rest = ::strptime(deferred.Stdout.c_str() + 30, "%Y-%m-%d %H:%M:%S UTC\n", &parts);
  ASSERT_NE(rest, nullptr) << deferred.Stdout;
  // The format ends in the newline, so a rest that is not empty means extra output after the time.
  EXPECT_EQ(*rest, '\0') << deferred.Stdout;
  const int64_t until = ::timegm(&parts);
  EXPECT_GE(until, before + 300);
  // The answer came between before and now, so a 300 s deferral must end between those bounds plus
  // 300.
  EXPECT_LE(until, std::time(nullptr) + 300);

  runResult byHand = run(started::byHand);
  EXPECT_EQ(byHand.Status, 1);
  EXPECT_GT(requestCount(), sent) << "a run by hand still contacts the server";
}

TEST_F(FleetRun, FailuresDeferAnswersDoNotAndSuccessEndsTheDeferral) {
  struct row {
    const char* name;
    // A status of 0 points the node at port 1 on loopback, where the connection is refused.
    int status;  // of the policy fetch; 0: the server's port closed
    bool deferred;
  };
  for (const row& r : std::vector<row>{{"500", 500, true},
                                       {"502", 502, true},
                                       {"refused", 0, true},
                                       {"401", 401, false},
                                       {"403", 403, false},
                                       {"404", 404, false}}) {
    tempDir home;
    fakeServer s;
    const std::string cred = home.join("node.json");
    // The fake server still exists for the refused row but is never reached.
    const std::string url = r.status == 0 ? "http://127.0.0.1:1" : s.url();
    home.writeFile("node.json",
                   R"({"server":")" + url + R"(","node_id":"node-1","token":"tok-1","node_label":"lab"})", 0600);
    // For the refused row, 200 is given because the status is never seen.
    s.answer(configKey, r.status == 0 ? 200 : r.status, R"({"detail":"x"})");
    auto once = [&](bool scheduled) {
      std::vector<std::string> args{"-credential-file", cred, "-no-autostart"};
      if (scheduled) args.push_back("-scheduled-run");
      return runProgram(nodeBinary(), args,
                        {{"HOME", home.path()}, {"PATH", "/nonexistent"}, {"INVOCATION_ID", invocationID}});
    };
    runResult failed = once(true);
    // The failing run itself must not report a deferral; only the run after it may.
    EXPECT_NE(failed.Stdout.find("Server contact deferred"), 0u) << r.name;
    runResult next = once(true);
    // 5xx and refused connections defer the next scheduled run; 401, 403 and 404 do not.
    EXPECT_EQ(next.Stdout.starts_with("Server contact deferred until "), r.deferred) << r.name << ": " << next.Stdout;
    if (!r.deferred) continue;
    if (r.status == 0) {
      // A scheduled run stops at the refused manifest request; a run by hand goes on to the policy.
      EXPECT_NE(failed.Stderr.find("Sarnik node error: Get \"http://127.0.0.1:1/downloads/"), std::string::npos)
          << failed.Stderr;
      EXPECT_EQ(failed.Stderr.find("worker-nodes/config"), std::string::npos) << failed.Stderr;
      runResult byHand = once(false);
      EXPECT_NE(byHand.Stderr.find("Sarnik node error: Get \"http://127.0.0.1:1/api/backend/worker-nodes/config"),
                std::string::npos)
          << byHand.Stderr;
      // With the port closed no run can succeed, so the deferral cannot be ended here.
      continue;  // nothing to succeed against
    }
    // A run by hand that succeeds ends the deferral.
    s.answer(configKey, 200, pausedPolicy);
    runResult fixed = once(false);
    EXPECT_EQ(fixed.Stdout, "Upload paused by administrator\n") << r.name << fixed.Stderr;
    runResult after = once(true);
    EXPECT_EQ(after.Stdout, "Upload paused by administrator\n") << r.name << after.Stderr;
  }
}

// A copy of the node that can replace itself, offered a newer release.
class FleetRollout : public FleetRun {
 protected:
  void SetUp() override {
    FleetRun::SetUp();
    // A writable copy of the node binary, so the node can replace it without touching the built
    // binary.
    exe = dir.writeFile("app/sarnik-node", readFile(nodeBinary()), 0755);
  }
  void offer(const std::string& sha) {
    server.answer(manifestKey, 200,
                  R"({"version":")" + newer + R"(","targets":{"linux/amd64":{"file":"sarnik-node-next","sha256":")" +
                      sha + R"("}}})");
    // The release is the shell script below, served as a plain binary download.
    server.answer(releaseKey, 200, release, "application/octet-stream");
  }
  const std::string newer = std::string(builtVersion) + ".1";
  // Answers -version with newer, which lets the node's check of the downloaded file accept it.
  const std::string release = "#!/bin/sh\nif [ \"$1\" = -version ]; then echo " + newer + "; exit 0; fi\n";
  const std::string installed = "Sarnik Node " + newer + " installed; it will be used on the next run.\n";
  std::string exe;
};

TEST_F(FleetRollout, ScheduledRunsWaitForTheirRolloutMinuteRunsByHandDoNot) {
  // The manifest carries the script's true digest, so the download verifies.
  offer(sarnik::digest::sha256Hex(release));
  auto minute = [&](const std::string& id) { return sarnik::rolloutMinute(id, newer); };

  // A node whose rollout minute is 30 or later: its scheduled run neither downloads nor replaces
  // the binary.
  enrolled(pickNodeID(minute, [](int64_t m) { return m >= 30; }));
  runResult late = run(started::timer, exe);
  EXPECT_EQ(late.Stdout, "Upload paused by administrator\n") << late.Stderr;
  EXPECT_TRUE(server.requestsTo(releaseKey).empty()) << "nothing downloaded before the node's minute";
  EXPECT_EQ(readFile(exe), readFile(nodeBinary()));
  // The same node run by hand ignores its rollout minute and installs at once.
  runResult byHand = run(started::byHand, exe);
  EXPECT_EQ(byHand.Stdout, installed) << byHand.Stderr;
  EXPECT_EQ(readFile(exe), release);

  // Restores the original binary so the second half starts from the same state.
  exe = dir.writeFile("app/sarnik-node", readFile(nodeBinary()), 0755);
  // Removes the record written beside the credential file by the earlier runs, so the next node
  // starts without it.
  std::remove((credFile + ".state").c_str());
  // A node with rollout minute 0 installs on its first scheduled run.
  enrolled(pickNodeID(minute, [](int64_t m) { return m == 0; }));
  runResult first = run(started::timer, exe);
  EXPECT_EQ(first.Stdout, installed) << first.Stderr;
  EXPECT_EQ(readFile(exe), release);
}

TEST_F(FleetRollout, ARefusedReleaseIsNotDownloadedAgain) {
  // A digest of 64 zeros matches no file, so the downloaded release fails verification.
  offer(std::string(64, '0'));
  enrolled("node-1");
  runResult first = run(started::byHand, exe);
  EXPECT_EQ(first.Stderr, "Update check skipped: update checksum verification failed\n");
  // The failing file is downloaded exactly once; the loop below checks the count stays at one.
  EXPECT_EQ(server.requestsTo(releaseKey).size(), 1u);
  for (started how : {started::timer, started::byHand}) {
    runResult again = run(how, exe);
    EXPECT_TRUE(again.Stderr.starts_with("Update check skipped: release " + newer + " was refused at "))
        << again.Stderr;
    EXPECT_NE(again.Stderr.find(": update checksum verification failed\n"), std::string::npos) << again.Stderr;
    EXPECT_EQ(server.requestsTo(releaseKey).size(), 1u);
  }
  // Another file for the same version is a new offer.
  offer(sarnik::digest::sha256Hex(release));
  runResult fixed = run(started::byHand, exe);
  EXPECT_EQ(fixed.Stdout, installed) << fixed.Stderr;
}

}  // namespace
