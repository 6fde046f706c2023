/*
 * Table tests pin the scheduler verdicts, the time texts and the health reasons to exact strings.
 * Two fixture reports, a failing enrolled node and a host without a node, then drive statusJSON
 * and metricsText. The JSON check decodes the object and holds every member to a fixed schema of
 * names and allowed types. The metrics check runs the output through expositionProblem, a checker
 * written from the format's rules. That checker is first shown to refuse broken inputs, so a pass
 * means more than a checker that accepts anything.
 */
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/nodectl/nodectl.h"
#include "apps/nodectl/report.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace sarnik::nodectl {
namespace {

// The rows vary one fact at a time. An enabled, active answer without unit files still gives
// "none", because describeScheduler counts the timer only with both unit files present.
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
  // The row name goes into each failure message, so a broken verdict names its row.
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
  // The rows sit on duration's borders: 119 seconds is still seconds and 120 becomes "2 minutes";
  // 47 hours stays in hours, below the 48-hour switch. INT64_MAX cannot be turned into a calendar
  // time and takes the "not a date" path.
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

TEST(HealthTest, Reasons) {
  const int64_t now = 1'797'516'207;
  // The baseline has no reasons: scheduled, with a record, and a success 60 seconds ago, well
  // inside staleRunSeconds.
  healthFacts fine{.Scheduled = true, .HasRecord = true, .LastOutcome = "ok", .LastSuccessAt = now - 60};
  struct row {
    const char* name;
    healthFacts facts;
    std::vector<std::string> reasons;
  };
  // Copies the baseline and applies one change, so each row differs from a healthy node only in
  // what it sets.
  auto with = [&](auto change) {
    healthFacts f = fine;
    change(f);
    return f;
  };
  // A deferred outcome is not a failure, and a node with no record yet has no reasons.
  const std::vector<row> rows = {
      {"healthy", fine, {}},
      {"paused and deferred runs are fine", with([](healthFacts& f) { f.LastOutcome = "deferred"; }), {}},
      {"no record yet", {.Scheduled = true}, {}},
      {"last run failed", with([&](healthFacts& f) {
         f.LastOutcome = "failed";
         f.LastError = "Sarnik node error: Sarnik API error (401): Unauthorized";
       }),
       {"the last run failed: Sarnik node error: Sarnik API error (401): Unauthorized"}},
      {"success 9:59 ago", with([&](healthFacts& f) { f.LastSuccessAt = now - 599; }), {}},
      {"success 10 minutes ago", with([&](healthFacts& f) { f.LastSuccessAt = now - 600; }),
       {"no successful run for 10 minutes"}},
      {"never a success, failing for 12 minutes", with([&](healthFacts& f) {
         // With no success at all, FailingSince is the reference: 720 seconds gives 720 / 60 = 12
         // minutes. The deferred outcome keeps the failed-run reason out, so only staleness shows.
         f.LastOutcome = "deferred";
         f.LastSuccessAt.reset();
         f.FailingSince = now - 720;
       }),
       {"no successful run for 12 minutes"}},
      {"old success but not scheduled", with([&](healthFacts& f) {
         // Staleness is judged only while scheduled, so a success a whole day old gives no reason
         // here.
         f.Scheduled = false;
         f.LastSuccessAt = now - 86400;
       }),
       {}},
      {"executable missing", with([](healthFacts& f) {
         f.ScheduledExecutableMissing = true;
         f.ScheduledExecutable = "/home/u/.local/lib/sarnik/sarnik-node";
       }),
       {"the scheduled executable is missing: /home/u/.local/lib/sarnik/sarnik-node"}},
      {"two schedules", with([](healthFacts& f) { f.TimerAndCron = true; }),
       {"two schedules at once: the systemd timer and the cron entry each start a run every minute"}},
  };
  for (const row& r : rows) EXPECT_EQ(unhealthyReasons(r.facts, now), r.reasons) << r.name;
}

// A report of an enrolled node with a recorded failed run, and one of a host without a node.
nodeReport failingNode() {
  // The fixture carries values that must be escaped or hidden. The label holds a quote and a line
  // feed, the refused version holds quotes, and the token must appear in neither output.
  nodeReport r;
  r.CredentialFile = "/home/u/.config/sarnik/node.json";
  r.Enrolled = true;
  r.Creds = {.Server = "https://s", .NodeID = "node-7", .Token = "tok-secret", .NodeLabel = "lab \"1\"\n"};
  r.SchedulerName = "cron";
  r.Installed = {.Path = "/home/u/.local/lib/sarnik/sarnik-node", .Present = true, .Version = "1.9.1", .Text = ""};
  // 13808 ms is shown as "13.808" by ownSecondText, in the JSON and in the metrics alike.
  r.OwnMillisecond = 13'808;
  contactState st;
  st.LastRun = {.StartedAt = "2026-12-17T14:03:00Z", .EndedAt = "2026-12-17T14:03:27Z", .StartedBy = "cron",
                .Outcome = "failed", .Error = "Sarnik node error: Sarnik API error (500): x"};
  st.FailedRunsInARow = 2;
  st.FailingSince = "2026-12-17T14:02:00Z";
  st.Failures = 2;
  // 93 seconds after the tests' now, so the next contact lies in the future and is reported as a
  // time, not 0.
  st.NextContactAt = 1'797'516'300;
  st.RefusedVersion = "1.9.\"2\"";
  st.RefusedReason = "update checksum verification failed";
  st.Update = {.Outcome = "refused", .Version = "1.9.2", .Reason = "update checksum verification failed"};
  r.State = st;
  r.Problems = {"the last run failed: Sarnik node error: Sarnik API error (500): x"};
  r.Status = unhealthyNode;
  return r;
}

// Not enrolled and without a contact state: every node-dependent member must come out null and
// every node-dependent metric without a sample.
nodeReport noNode() {
  nodeReport r;
  r.CredentialFile = "/home/u/.config/sarnik/node.json";
  r.SchedulerName = "none";
  r.Status = noEnrolledNode;
  return r;
}

TEST(StatusJSONTest, EveryMemberWithItsType) {
  const int64_t now = 1'797'516'207;  // 2026-12-17 14:03:27 UTC
  // The members and the JSON types each may take ("null" where the fact can be absent).
  const std::map<std::string, std::set<std::string>> schema = {
      {"credential_file", {"string"}}, {"enrolled", {"bool"}},
      {"node_id", {"string", "null"}}, {"label", {"string", "null"}},
      {"server", {"string", "null"}}, {"scheduler", {"string"}},
      {"installed", {"object", "null"}}, {"previous", {"object", "null"}},
      {"healthy", {"bool"}}, {"status", {"number"}},
      {"problems", {"array"}}, {"own_second", {"number", "null"}},
      {"last_run", {"object", "null"}}, {"last_success", {"string", "null"}},
      {"failing_since", {"string", "null"}}, {"failures_in_a_row", {"number", "null"}},
      {"server_failures_in_a_row", {"number", "null"}}, {"next_contact", {"string", "null"}},
      {"last_heartbeat", {"string", "null"}}, {"last_inventory", {"string", "null"}},
      {"update", {"object", "null"}}, {"rollout", {"object", "null"}},
      {"refused_release", {"object", "null"}},
  };
  // Maps the decoded value's variant index to a JSON type name, using the index order this test
  // assumes for json::value. Any further alternative is raw text.
  auto kind = [](const json::value& v) -> std::string {
    switch (v.V.index()) {
      case 0: return "null";
      case 1: return "bool";
      case 2: case 3: return "number";
      case 4: return "string";
      case 5: return "object";
      case 6: return "array";
      default:  // a number the reader keeps as text: one with a fraction
        // Raw text counts as a number only when it has a fraction, such as own_second's "13.808";
        // anything else is reported as "raw" and fails the schema.
        return std::regex_match(std::get<json::raw>(v.V).Text, std::regex(R"(-?\d+\.\d+)")) ? "number" : "raw";
    }
  };
  for (const nodeReport& r : {failingNode(), noNode()}) {
    const std::string text = statusJSON(r, now);
    json::object got;
    // decode's result is false on success, which is what ASSERT_FALSE checks.
    ASSERT_FALSE(json::decode(text, got)) << text;
    std::set<std::string> names;
    for (const auto& [name, value] : got) {
      names.insert(name);
      ASSERT_TRUE(schema.contains(name)) << name;
      EXPECT_TRUE(schema.at(name).contains(kind(value))) << name << " is " << kind(value);
    }
    // Every name was checked against the schema above. Equal counts then mean no schema member is
    // missing either.
    EXPECT_EQ(names.size(), schema.size()) << text;
    EXPECT_EQ(text.find("tok-secret"), std::string::npos);
  }
  json::object failing;
  ASSERT_FALSE(json::decode(statusJSON(failingNode(), now), failing));
  const auto& run = std::get<json::object>(failing.at("last_run").V);
  EXPECT_EQ(std::get<std::string>(run.at("at").V), "2026-12-17T14:03:27Z");
  EXPECT_EQ(std::get<bool>(run.at("ok").V), false);
  EXPECT_EQ(std::get<std::string>(run.at("error").V), "Sarnik node error: Sarnik API error (500): x");
  // NextContactAt of the fixture, written as RFC 3339 UTC.
  EXPECT_EQ(std::get<std::string>(failing.at("next_contact").V), "2026-12-17T14:05:00Z");
  EXPECT_EQ(failing.at("last_heartbeat").V.index(), 0u) << "none sent: null";
  // own_second stays raw decimal text rather than a rounded double, so its three digits survive.
  EXPECT_EQ(std::get<json::raw>(failing.at("own_second").V).Text, "13.808");
  json::object empty;
  ASSERT_FALSE(json::decode(statusJSON(noNode(), now), empty));
  for (const char* absent : {"node_id", "last_run", "next_contact", "own_second", "update"}) {
    EXPECT_EQ(empty.at(absent).V.index(), 0u) << absent;
  }
}

// The text exposition format's rules, written from its description rather than from our writer:
// comment lines "# HELP name text" and "# TYPE name type", samples "name{labels} value [timestamp]",
// each family's lines together, its TYPE at most once and before its samples, no sample twice.
std::string expositionProblem(const std::string& text) {
  // Returns "" when the text follows the format, or else the first problem with its line. A last
  // line without a line feed would be skipped by the loop, so that case is refused first.
  if (text.empty() || text.back() != '\n') return "does not end with a line feed";
  const std::string name = "[a-zA-Z_:][a-zA-Z0-9_:]*";
  // A quoted label value: any character but quote, backslash or line feed, or one of the escapes
  // \\, \" and \n.
  const std::string labelValue = R"("(?:[^"\\\n]|\\[\\"n])*")";
  const std::string label = "[a-zA-Z_][a-zA-Z0-9_]*=" + labelValue;
  const std::string number = R"((?:[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?|[+-]?Inf|NaN))";
  const std::regex help("# HELP (" + name + ") (?:[^\\\n]|\\[\\n])*");
  const std::regex type("# TYPE (" + name + ") (counter|gauge|histogram|summary|untyped)");
  // The braces may be empty or end with a comma after the last label. An integer timestamp may
  // follow the value.
  const std::regex sample("(" + name + ")(\\{(?:" + label + "(?:," + label + ")*,?)?\\})? " + number +
                          R"((?: -?\d+)?)");
  // typed and helped catch repeated comment lines. finished holds families whose lines have ended.
  // seen holds each family joined with its label text, plus family+"{" as a marker that the family
  // already has samples.
  std::set<std::string> typed, helped, finished, seen;
  std::string current;
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start)) {
    const std::string line = text.substr(start, end - start);
    std::smatch m;
    std::string family;
    if (std::regex_match(line, m, help)) {
      family = m[1];
      if (!helped.insert(family).second) return "HELP twice: " + line;
    } else if (std::regex_match(line, m, type)) {
      family = m[1];
      if (!typed.insert(family).second) return "TYPE twice: " + line;
      // The marker set by any earlier sample of the family shows TYPE arriving after samples.
      if (seen.contains(family + "{")) return "TYPE after samples: " + line;
    } else if (std::regex_match(line, m, sample)) {
      family = m[1];
      // m[2] is the whole brace part, so an unlabeled sample is keyed by the bare name: "x 1"
      // twice is a duplicate, while x{a="1"} and x are not.
      if (!seen.insert(family + m[2].str()).second) return "sample twice: " + line;
      seen.insert(family + "{");
    } else if (line.starts_with("#")) {
      continue;  // any other comment
    } else {
      return "not a line of the format: " + line;
    }
    // For "x 1\ny 1\nx 2\n": at y, x is finished; the second x finds itself finished and is
    // reported as split.
    if (family != current) {
      if (finished.contains(family)) return "family split: " + line;
      if (!current.empty()) finished.insert(current);
      current = family;
    }
  }
  return "";
}

TEST(MetricsTest, FollowTheExpositionFormat) {
  const int64_t now = 1'797'516'207;
  // The checker itself refuses what the format does not allow.
  for (const char* bad : {"x 1", "x{a=\"1\"} 1\nx{a=\"1\"} 2\n", "# TYPE x gauge\nx 1\n# TYPE x gauge\n",
                          "x{a=\"\"\"} 1\n", "x 1\ny 1\nx 2\n", "1x 1\n", "x one\n"}) {
    EXPECT_NE(expositionProblem(bad), "") << bad;
  }
  // A valid text that uses the allowed extras: a lone backslash in HELP text, escaped quote and
  // line feed in a label, an exponent and a timestamp.
  EXPECT_EQ(expositionProblem("# HELP x a \\ b\n# TYPE x gauge\nx{a=\"q\\\"\\n\"} 1.5e3 1700000000000\nx 2\n"), "");

  const std::string full = metricsText(failingNode(), now);
  EXPECT_EQ(expositionProblem(full), "") << full;
  EXPECT_EQ(expositionProblem(metricsText(noNode(), now)), "") << metricsText(noNode(), now);
  // The surrounding line feeds make each string match a whole line. The last-run time 1797516207
  // is the fixture's EndedAt, which equals now.
  for (const char* wanted :
       {"\nsarnik_node_info{node_id=\"node-7\",version=\"1.9.1\",scheduler=\"cron\"} 1\n",
        "\nsarnik_node_last_run_timestamp_seconds 1797516207\n", "\nsarnik_node_last_run_ok 0\n",
        "\nsarnik_node_failures_in_a_row 2\n", "\nsarnik_node_next_contact_timestamp_seconds 1797516300\n",
        "\nsarnik_node_healthy 0\n", "\nsarnik_node_update_refused{version=\"1.9.\\\"2\\\"\"} 1\n",
        "\nsarnik_node_own_second_seconds 13.808\n"}) {
    EXPECT_NE(full.find(wanted), std::string::npos) << wanted << "\n" << full;
  }
  // The token is absent from the metrics as from the JSON.
  EXPECT_EQ(full.find("tok-secret"), std::string::npos);
}

}  // namespace
}  // namespace sarnik::nodectl
