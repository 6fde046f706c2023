/*
 * Tests the contact schedule, backoff and state files with fixed values and no clock. It checks
 * the identity digests, the cron wait, the failure count and next contact time planned after each
 * kind of server answer, and the window in which a stored time defers a run. It also checks that
 * the state file, written in a temporary directory, reads back intact and that corrupt, linked or
 * foreign files are refused.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/worker-node/contact/backoff.h"
#include "apps/worker-node/contact/schedule.h"
#include "apps/worker-node/contact/state.h"
#include "tests/support/file_helpers.h"
#include "tests/support/temp_dir.h"

namespace sarnik {
namespace {

using support::testing::fileMode;
using support::testing::readFile;
using support::testing::tempDir;

// Figures worked out independently (Python's hashlib) from the written formula.
TEST(ScheduleTest, OwnMillisecondAndRolloutMinuteOfKnownIdentities) {
  // Expected figures for one identity; a rollout192 of -1 skips the rollout check for that row.
  struct row {
    std::string identity;
    int64_t own;
    int64_t rollout192;  // for version "1.9.2"
  };
  const std::vector<row> rows = {
      {"node-1", 4842, 40},
      {"3f6c2a9e-0b1d-4c55-9a7e-2f4e8d1c7b60", 17519, 42},
      {nodeIdentity("", "host-a", 1000), 7810, -1},
  };
  for (const row& r : rows) {
    EXPECT_EQ(ownMillisecond(r.identity), r.own) << r.identity;
    if (r.rollout192 >= 0) {
      EXPECT_EQ(rolloutMinute(r.identity, "1.9.2"), r.rollout192) << r.identity;
    }
  }
  // Before enrollment the identity joins host name and decimal user id with a line feed; a node
  // id, once present, replaces both.
  EXPECT_EQ(nodeIdentity("", "host-a", 1000), "host-a\n1000");
  EXPECT_EQ(nodeIdentity("node-1", "host-a", 1000), "node-1");
}

TEST(ScheduleTest, CronWaitUntilTheOwnMillisecond) {
  struct row {
    int64_t now, own, wait;
  };
  // Rows are {now, own, wait}: 45,000 - 50 = 44,950; for 50,000 and 10,000 the difference -40,000
  // wraps to 20,000; equal values wait 0; own 0 at 59,999 is 1 ms away; the longest wait is
  // 59,999.
  for (const row& r : std::vector<row>{{50, 45'000, 44'950},
                                       {50'000, 10'000, 20'000},
                                       {7'000, 7'000, 0},
                                       {59'999, 0, 1},
                                       {0, 59'999, 59'999}}) {
    EXPECT_EQ(cronWait(r.now, r.own).count(), r.wait) << r.now << " " << r.own;
  }
  using std::chrono::system_clock;
  // 1,800,000,123,456 ms is 30,000,002 whole minutes (1,800,000,120,000 ms) plus 3,456 ms.
  EXPECT_EQ(millisecondOfMinute(system_clock::time_point(std::chrono::milliseconds(1'800'000'123'456))), 3'456);
}

TEST(BackoffTest, NextContactAfterEachKindOfAnswer) {
  const int64_t now = 1'800'000'000;
  struct row {
    const char* name;
    serverAnswer answer;
    std::optional<int64_t> retryAfter;
    int64_t failuresBefore;
    int64_t wantFailures;
    int64_t minWait, maxWait;  // -1: no next contact time
  };
  // A 200 or a 401 clears the failure count with no next time, and 403 and 404 plan none. Each 5xx
  // or transport failure adds one and doubles the window from 30–60 s up to a cap of 300–600 s. A
  // longer Retry-After replaces the window, capped at 3600 s.
  const std::vector<row> rows = {
      {"200", answerForStatus(200), {}, 3, 0, -1, -1},
      {"401", answerForStatus(401), {}, 3, 0, -1, -1},
      {"403", answerForStatus(403), {}, 0, 0, -1, -1},
      {"404", answerForStatus(404), {}, 0, 0, -1, -1},
      {"500, first", answerForStatus(500), {}, 0, 1, 30, 60},
      {"502, second", answerForStatus(502), {}, 1, 2, 60, 120},
      {"transport, third", serverAnswer::failure, {}, 2, 3, 120, 240},
      {"fifth", serverAnswer::failure, {}, 4, 5, 300, 600},
      {"fortieth", serverAnswer::failure, {}, 39, 40, 300, 600},
      {"503 Retry-After 300", answerForStatus(503), 300, 0, 1, 300, 300},
      {"429 Retry-After 5", answerForStatus(429), 5, 0, 1, 30, 60},
      {"429 Retry-After over an hour", answerForStatus(429), 7200, 0, 1, 3600, 3600},
  };
  for (const row& r : rows) {
    // Draws of 0, 1, all bits set and one mixed value must all land inside the row's window, so
    // the bounds hold for any draw.
    for (uint64_t random : {uint64_t{0}, uint64_t{1}, ~uint64_t{0}, uint64_t{0x9e3779b97f4a7c15}}) {
      const contactPlan plan = planNextContact(r.answer, r.retryAfter, r.failuresBefore, 0, now, random);
      EXPECT_EQ(plan.Failures, r.wantFailures) << r.name;
      if (r.minWait < 0) {
        EXPECT_EQ(plan.NextContactAt, 0) << r.name;
      } else {
        EXPECT_GE(plan.NextContactAt - now, r.minWait) << r.name << " " << random;
        EXPECT_LE(plan.NextContactAt - now, r.maxWait) << r.name << " " << random;
      }
    }
  }
  // Both ends of the range are reached.
  EXPECT_EQ(backoffSeconds(1, 0), 30);
  EXPECT_EQ(backoffSeconds(1, 30), 60);
  // A run that learnt nothing of the server keeps what was stored.
  const contactPlan kept = planNextContact(serverAnswer::none, std::nullopt, 2, now + 90, now, 7);
  EXPECT_EQ(kept.Failures, 2);
  EXPECT_EQ(kept.NextContactAt, now + 90);
}

TEST(BackoffTest, DeferralIgnoresTimesPastOrAnHourAhead) {
  const int64_t now = 1'800'000'000;
  EXPECT_EQ(deferredUntil(now + 10, now), now + 10);
  EXPECT_EQ(deferredUntil(now + 3600, now), now + 3600);
  EXPECT_EQ(deferredUntil(now + 3601, now), std::nullopt);  // the clock was set back
  // A stored time equal to now is already due, so the run is not deferred.
  EXPECT_EQ(deferredUntil(now, now), std::nullopt);
  EXPECT_EQ(deferredUntil(0, now), std::nullopt);
}

TEST(ContactStateTest, WrittenOwnerOnlyAndReadBack) {
  tempDir dir;
  const std::string cred = dir.join("config/sarnik/node.json");
  // A missing state file is not an error: it reads as an empty state.
  Result<contactState> empty = readContactState(cred);
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(empty->Failures, 0);

  contactState state;
  state.Failures = 3;
  state.NextContactAt = 1'800'000'300;
  state.RolloutVersion = "1.9.2";
  state.RefusedReason = "update checksum verification failed";
  ASSERT_FALSE(writeContactState(cred, state));
  // The state sits at the credential path plus ".state", readable and writable by its owner only.
  EXPECT_EQ(fileMode(cred + ".state"), 0600u);
  EXPECT_EQ(fileMode(dir.join("config/sarnik")), 0700u);
  EXPECT_FALSE(support::testing::exists(cred + ".state.tmp"));
  EXPECT_FALSE(support::testing::exists(cred)) << "the credential file is not the state's";
  Result<contactState> back = readContactState(cred);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->Failures, 3);
  EXPECT_EQ(back->NextContactAt, 1'800'000'300);
  EXPECT_EQ(back->RolloutVersion, "1.9.2");
  EXPECT_EQ(back->RefusedReason, "update checksum verification failed");
}

TEST(ContactStateTest, UnfitFilesAreErrorsAndNeverWrittenThrough) {
  tempDir dir;
  const std::string cred = dir.join("node.json");
  const std::string target = dir.writeFile("elsewhere", R"({"failures":9})", 0600);

  // Each must fail the read: truncated JSON, an array instead of an object, and a string where
  // failures needs a number.
  for (const char* corrupt : {"{", "[1]", R"({"failures":"x"})"}) {
    dir.writeFile("node.json.state", corrupt, 0600);
    EXPECT_FALSE(readContactState(cred)) << corrupt;
  }

  ASSERT_EQ(::unlink((cred + ".state").c_str()), 0);
  // The state path becomes a link to valid state holding failures 9, which a read that followed
  // links would accept.
  ASSERT_EQ(::symlink(target.c_str(), (cred + ".state").c_str()), 0);
  Result<contactState> linked = readContactState(cred);
  EXPECT_FALSE(linked) << "a link is not followed";
  contactState state;
  state.Failures = 1;
  ASSERT_FALSE(writeContactState(cred, state));
  // The write replaced the link rather than writing through it, so the link's target is unchanged.
  EXPECT_EQ(readFile(target), R"({"failures":9})");
  EXPECT_FALSE(support::testing::exists(cred + ".state") && fileMode(cred + ".state") == 0777u);
  ASSERT_TRUE(readContactState(cred));
  EXPECT_EQ(readContactState(cred)->Failures, 1);

  // Changing a file's owner needs root, so this case runs only as root.
  if (::geteuid() == 0) {
    // Another user's file in the folder counts as unreadable.
    ASSERT_EQ(::chown((cred + ".state").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(readContactState(cred));
  }
}

}  // namespace
}  // namespace sarnik
