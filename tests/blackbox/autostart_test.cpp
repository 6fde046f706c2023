// The autostart step of the built node: runs by hand install the copy and the schedule; runs
// from the schedule or with -no-autostart leave everything alone. The server address points at
// a closed port, so each run fails later at the network, after the autostart step.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/worker-node/autostart/testing/fake_schedulers.h"
#include "tests/support/file_helpers.h"
#include "tests/node_support/run_node.h"

namespace {

using sarnik::autostart::testing::entryFor;
using sarnik::autostart::testing::fakeSchedulers;
using sarnik::autostart::testing::listStoredTable;
using sarnik::autostart::testing::markerLine;
using sarnik::autostart::testing::oldTimerText;
using sarnik::autostart::testing::serviceText;
using sarnik::autostart::testing::timerText;
using sarnik::support::testing::exists;
using sarnik::support::testing::fileMode;
using sarnik::support::testing::nodeBinary;
using sarnik::support::testing::readFile;
using sarnik::support::testing::runNode;
using sarnik::support::testing::runResult;

const std::vector<std::string> systemdCalls = {"systemctl --user daemon-reload",
                                               "systemctl --user enable --now sarnik-node.timer"};

runResult runNode(const fakeSchedulers& fake, std::vector<std::string> args = {}) {
  args.insert(args.end(), {"-server", "http://127.0.0.1:1", "-credential-file", fake.root().join("node.json")});
  return runNode(args, fake.env());
}

TEST(AutostartBlackboxTest, RunsByHandInstallOnceAndEnableEveryTime) {
  fakeSchedulers fake;
  auto first = runNode(fake);
  EXPECT_TRUE(first.Stdout.starts_with("Automatic startup enabled\n")) << first.Stdout << first.Stderr;
  EXPECT_EQ(first.Stderr.find("Automatic startup"), std::string::npos) << first.Stderr;
  EXPECT_EQ(readFile(fake.target()), readFile(nodeBinary()));
  EXPECT_EQ(fileMode(fake.target()), 0700u);
  EXPECT_EQ(readFile(fake.unitPath("sarnik-node.service")), serviceText);
  EXPECT_EQ(readFile(fake.unitPath("sarnik-node.timer")), timerText);
  EXPECT_EQ(fake.calls(), systemdCalls);

  fake.root().writeFile("home/.local/lib/sarnik/sarnik-node", "older copy", 0700);
  auto second = runNode(fake);
  EXPECT_TRUE(second.Stdout.starts_with("Automatic startup enabled\n")) << second.Stdout << second.Stderr;
  EXPECT_EQ(readFile(fake.target()), "older copy");
  EXPECT_EQ(fake.calls().size(), 4u);
}

TEST(AutostartBlackboxTest, ScheduledAndOptedOutRunsSkipTheStep) {
  for (const char* flag : {"--scheduled-run", "-scheduled-run", "-no-autostart"}) {
    fakeSchedulers fake;
    auto env = fake.env();
    env["INVOCATION_ID"] = "0123456789abcdef0123456789abcdef";  // as systemd sets it: no wait for the own second
    auto run = runNode({flag, "-server", "http://127.0.0.1:1", "-credential-file",
                                         fake.root().join("node.json")},
                                        env);
    // The run itself went ahead and failed at the closed port.
    EXPECT_NE(run.Stderr.find("Sarnik node error:"), std::string::npos) << flag << run.Stderr;
    EXPECT_EQ((run.Stdout + run.Stderr).find("Automatic startup"), std::string::npos) << flag;
    EXPECT_FALSE(exists(fake.homePath(".local/lib"))) << flag;  // (.local/state holds the run's log)
    EXPECT_FALSE(exists(fake.homePath(".config/systemd"))) << flag;
    EXPECT_TRUE(fake.calls().empty()) << flag;
  }
}

TEST(AutostartBlackboxTest, FallbackAndFailureMessages) {
  {
    fakeSchedulers fake;
    fake.systemctl("exit 1", "exit 0");
    auto run = runNode(fake);
    EXPECT_TRUE(run.Stdout.starts_with("Automatic startup enabled\n")) << run.Stdout << run.Stderr;
    EXPECT_EQ(fake.table(), markerLine + "\n" + entryFor(fake.target()) + "\n");
  }
  {
    fakeSchedulers fake;
    fake.systemctl("exit 0", "echo 'Failed to connect to bus: No medium found'; exit 1");
    auto run = runNode(fake);
    // The command's own output, final line feed included, stands in the message as received.
    EXPECT_TRUE(run.Stderr.starts_with("Automatic startup setup skipped: enable systemd user timer: exit status 1 "
                                       "(Failed to connect to bus: No medium found\n)\n"))
        << run.Stderr;
    EXPECT_EQ(run.Stdout.find("Automatic startup"), std::string::npos) << run.Stdout;
    EXPECT_FALSE(fake.hasTable());
  }
  {
    fakeSchedulers fake;
    fake.systemctl("exit 1", "exit 0");
    fake.crontab(listStoredTable,
                 "/bin/cat >/dev/null; printf '\"-\":0: bad minute\\nerrors in crontab file, can'\\''t install.\\n' >&2; "
                 "exit 1");
    auto run = runNode(fake);
    EXPECT_TRUE(run.Stderr.starts_with("Automatic startup setup skipped: install cron fallback: exit status 1 "
                                       "(\"-\":0: bad minute\nerrors in crontab file, can't install.\n)\n"))
        << run.Stderr;
  }
}

// Scheduled runs are the only runs most nodes make after an update, so they bring a timer left
// exactly as an earlier release wrote it (which elapsed every two minutes) up to date, once.
TEST(AutostartBlackboxTest, ScheduledRunsUpgradeOnlyTheEarlierTimerText) {
  struct row {
    const char* name;
    std::string timer;  // what lies in the unit folder
    std::string reload;
    std::string wantTimer;
    std::vector<std::string> wantCalls;
    std::string wantStderrStart;  // then the run's own failure at the closed port
  };
  const std::string edited = oldTimerText + "# mine\n";
  const std::vector<row> rows = {
      {"earlier text", oldTimerText, "exit 0", timerText,
       {"systemctl --user daemon-reload"}, "Update check skipped:"},
      {"current text", timerText, "exit 0", timerText, {}, "Update check skipped:"},
      {"edited by the user", edited, "exit 0", edited, {}, "Update check skipped:"},
      {"reload fails (cron fallback)", oldTimerText, "exit 1", timerText,
       {"systemctl --user daemon-reload"}, "Timer update incomplete: reload systemd user units: exit status 1\n"},
  };
  for (const row& r : rows) {
    fakeSchedulers fake;
    fake.systemctl(r.reload, "exit 0");
    fake.root().writeFile("home/.config/systemd/user/sarnik-node.timer", r.timer, 0600);
    auto env = fake.env();
    env["INVOCATION_ID"] = "0123456789abcdef0123456789abcdef";
    const std::vector<std::string> args = {"-scheduled-run", "-server", "http://127.0.0.1:1", "-credential-file",
                                           fake.root().join("node.json")};
    auto first = runNode(args, env);
    EXPECT_EQ(readFile(fake.unitPath("sarnik-node.timer")), r.wantTimer) << r.name;
    EXPECT_EQ(fake.calls(), r.wantCalls) << r.name;
    EXPECT_TRUE(first.Stderr.starts_with(r.wantStderrStart)) << r.name << ": " << first.Stderr;
    EXPECT_EQ(first.Stderr.find("Timer update", r.wantStderrStart.size()), std::string::npos) << r.name;
    // The next run finds nothing to do.
    auto second = runNode(args, env);
    EXPECT_EQ(fake.calls(), r.wantCalls) << r.name;
    EXPECT_EQ(second.Stderr.find("Timer update"), std::string::npos) << r.name << ": " << second.Stderr;
  }
}

}  // namespace
