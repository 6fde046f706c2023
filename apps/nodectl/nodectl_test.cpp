#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/nodectl/nodectl.h"

namespace sarnik::nodectl {
namespace {

TEST(SchedulerTest, Verdicts) {
  struct row {
    const char* name;
    schedulerFacts facts;
    std::string text;
    bool scheduled;
  };
  const std::vector<row> rows = {
      {"nothing", {}, "none", false},
      {"enabled and active timer", {.UnitFiles = true, .TimerEnabled = true, .TimerActive = true}, "systemd timer",
       true},
      {"cron fallback beside units systemd cannot load",
       {.UnitFiles = true, .SystemctlProblem = "exit status 1 (Failed to connect to bus)", .CronEntry = true}, "cron",
       true},
      {"both", {.UnitFiles = true, .TimerEnabled = true, .TimerActive = true, .CronEntry = true},
       "systemd timer and cron (each starts a run every minute)", true},
      {"enabled answer without unit files", {.TimerEnabled = true, .TimerActive = true}, "none", false},
      {"enabled, instance unreachable",
       {.UnitFiles = true, .TimerEnabled = true, .SystemctlProblem = "exit status 1 (Failed to connect to bus)"},
       "none (timer enabled, but the user's systemd instance does not answer: exit status 1 (Failed to connect to "
       "bus))",
       false},
      {"enabled, inactive", {.UnitFiles = true, .TimerEnabled = true, .TimerActive = false},
       "none (timer enabled but not active)", false},
      {"disabled timer", {.UnitFiles = true, .TimerEnabled = false}, "none (unit files present, timer not enabled)",
       false},
      {"units but no systemd, no cron entry",
       {.UnitFiles = true, .SystemctlProblem = "exit status 1 (Failed to connect to bus)"},
       "none (unit files present, but systemctl --user is-enabled failed: exit status 1 (Failed to connect to bus))",
       false},
      {"crontab unreadable", {.CronProblem = "list crontab: exit status 1 (permission denied)"},
       "none (crontab not readable: list crontab: exit status 1 (permission denied))", false},
  };
  for (const row& r : rows) {
    const schedulerState s = describeScheduler(r.facts);
    EXPECT_EQ(s.Text, r.text) << r.name;
    EXPECT_EQ(s.Scheduled, r.scheduled) << r.name;
  }
}

TEST(TimeTest, StampsAndAges) {
  const int64_t now = 1797292800;  // 2026-12-15 00:00:00 UTC
  struct row {
    int64_t when;
    std::string text;
  };
  const std::vector<row> rows = {
      {0, "never"},
      {now, "2026-12-15 00:00:00 UTC (0 seconds ago)"},
      {now - 1, "2026-12-14 23:59:59 UTC (1 second ago)"},
      {now - 119, "2026-12-14 23:58:01 UTC (119 seconds ago)"},
      {now - 120, "2026-12-14 23:58:00 UTC (2 minutes ago)"},
      {now - 3 * 3600, "2026-12-14 21:00:00 UTC (3 hours ago)"},
      {now - 47 * 3600, "2026-12-13 01:00:00 UTC (47 hours ago)"},
      {now - 5 * 86400, "2026-12-10 00:00:00 UTC (5 days ago)"},
      {now + 300, "2026-12-15 00:05:00 UTC (5 minutes in the future)"},
      {INT64_MAX, std::to_string(INT64_MAX) + " (not a date)"},
  };
  for (const row& r : rows) EXPECT_EQ(describeTime(r.when, now), r.text) << r.when;
}

}  // namespace
}  // namespace sarnik::nodectl
