#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/worker-node/autostart/autostart.h"
#include "apps/worker-node/autostart/autostart_linux.h"
#include "apps/worker-node/autostart/testing/fake_schedulers.h"
#include "tests/support/file_helpers.h"
#include "tests/support/run_program.h"

namespace sarnik {
namespace {

using autostart::testing::entryFor;
using autostart::testing::fakeSchedulers;
using autostart::testing::markerLine;
using support::testing::exists;
using support::testing::fileMode;
using support::testing::readFile;

// Install target for the cron-table tests that need a path; the end-to-end tests use fake.target()
// instead.
const std::string defaultTarget = "/home/u/.local/lib/sarnik/sarnik-node";
// The two lines every rewrite appends, in this order: the marker line, then the entry, each ending
// in a line feed.
const std::string ownLines = markerLine + "\n" + entryFor(defaultTarget) + "\n";

// Each unit text is compared with its copy in fake_schedulers. The size checks pin the byte counts
// as well, so an edit made to both copies alike still fails here.
TEST(UnitTextTest, BytesAndSizes) {
  EXPECT_EQ(serviceUnitText, autostart::testing::serviceText);
  EXPECT_EQ(timerUnitText, autostart::testing::timerText);
  EXPECT_EQ(serviceUnitText.size(), 153u);
  EXPECT_EQ(timerUnitText.size(), 169u);
  EXPECT_EQ(oldTimerUnitText, autostart::testing::oldTimerText);
}

// Each row pairs a current table with the expected result. Only zero-length lines count as empty:
// a line of blanks inside the table stays. Because the table is trimmed first, the final "\r" in
// "a\r\nb\r\n" is lost while the inner one stays. The marker is matched exactly, and own entries
// are matched case-sensitively on the whole "--scheduled-run" flag.
TEST(CronTableTest, Rewrites) {
  struct row {
    const char* name;
    std::string current;
    std::string expected;
  };
  const std::vector<row> rows = {
      {"no crontab", "", ownLines},
      {"white space only", " \n\t\r\n", ownLines},
      {"unrelated entries around blank lines", "\n\n0 5 * * * backup\n\n\n30 * * * * report\n\n \t\n",
       "0 5 * * * backup\n30 * * * * report\n" + ownLines},
      {"a line of blanks inside stays", "a\n   \nb", "a\n   \nb\n" + ownLines},
      {"lines keep their carriage returns", "a\r\nb\r\n", "a\r\nb\n" + ownLines},
      {"marker with more text stays", "# Sarnik collection node \n# Sarnik collection node # old\nx",
       "# Sarnik collection node \n# Sarnik collection node # old\nx\n" + ownLines},
      {"exact marker dropped anywhere", "# Sarnik collection node\n1 * * * * a\n# Sarnik collection node\n2 * * * * b",
       "1 * * * * a\n2 * * * * b\n" + ownLines},
      {"filter text anywhere dropped",
       "*/5 * * * * /opt/sarnik-node --scheduled-run # mine\necho sarnik-node --scheduled-run\n"
       "1 * * * * sarnik-node --scheduled\n2 * * * * SARNIK-NODE --scheduled-run",
       "1 * * * * sarnik-node --scheduled\n2 * * * * SARNIK-NODE --scheduled-run\n" + ownLines},
      {"quoted own entries dropped, other quoted programs kept",
       markerLine + "\n" + entryFor("/old/home/.local/lib/sarnik/sarnik-node") +
           "\n* * * * * '/opt/other-tool' --scheduled-run\n* * * * * '/opt/sarnik-node-x' --scheduled-run",
       "* * * * * '/opt/other-tool' --scheduled-run\n* * * * * '/opt/sarnik-node-x' --scheduled-run\n" + ownLines},
  };
  // The row name is streamed into each failure so a failing case can be identified.
  for (const row& r : rows) EXPECT_EQ(rewriteCronTable(r.current, defaultTarget), r.expected) << r.name;
}

// Four rewrites in a row must equal one. The second path holds a quote and a space, so the quoted
// entry written by one pass must be recognised as the program's own by the next pass, or the
// entries would pile up.
TEST(CronTableTest, RepeatedInstallsKeepOneEntry) {
  const std::string paths[] = {defaultTarget, "/home/o'neil/my dir/.local/lib/sarnik/sarnik-node"};
  for (const std::string& path : paths) {
    std::string table = "0 5 * * * backup\n";
    for (int i = 0; i < 4; i++) table = rewriteCronTable(table, path);
    EXPECT_EQ(table, "0 5 * * * backup\n" + markerLine + "\n" + cronEntry(path) + "\n") << path;
  }
}

// Removal drops exactly the lines an install would drop and keeps every other line as it stands.
TEST(CronTableTest, RemovalKeepsTheUsersLines) {
  struct row {
    const char* name;
    std::string current;
    std::string expected;
  };
  // Unlike a rewrite, removal keeps blank lines and carriage returns, including a blank line at
  // the very end. Only a last line that lacks a line feed is changed, by getting one.
  const std::vector<row> rows = {
      {"nothing", "", ""},
      {"only the node's lines", ownLines, ""},
      {"user lines, blank lines and carriage returns stay", "MAILTO=\"\"\n\n0 5 * * * backup\r\n" + ownLines + "\n",
       "MAILTO=\"\"\n\n0 5 * * * backup\r\n\n"},
      {"last line without a line feed gets one", ownLines + "1 * * * * a", "1 * * * * a\n"},
      {"marker with more text and other programs stay",
       "# Sarnik collection node # old\n" + ownLines + "* * * * * '/opt/sarnik-node-x' --scheduled-run\n",
       "# Sarnik collection node # old\n* * * * * '/opt/sarnik-node-x' --scheduled-run\n"},
      {"plain and quoted entries of any path go",
       "*/5 * * * * /opt/sarnik-node --scheduled-run\n" + entryFor("/old/o'\\''neil/sarnik-node") + "\nx\n", "x\n"},
  };
  // The row name is streamed into each failure so a failing case can be identified.
  for (const row& r : rows) EXPECT_EQ(withoutOwnCronLines(r.current), r.expected) << r.name;
  // Installing and removing again gives back the user's table, with the README's line for a node
  // that the user schedules with its own credential file.
  const std::string own =
      "* * * * * $HOME/sarnik/sarnik-node -credential-file $HOME/sarnik/node.json -scheduled-run "
      ">>$HOME/sarnik/node.log 2>&1\n";
  // The hand-written line uses single-dash flags, so it matches neither own-entry form and
  // survives both the install and the removal.
  EXPECT_EQ(withoutOwnCronLines(rewriteCronTable("0 5 * * * backup\n" + own, defaultTarget)),
            "0 5 * * * backup\n" + own);
}

// The shell that cron starts must read the quoted path back as the exact path.
TEST(CronTableTest, EntryQuotesThePathForTheShell) {
  // The entry runs every minute and sends both output streams to /dev/null. A quote in the path
  // closes the quoted word, adds an escaped quote and reopens the word.
  EXPECT_EQ(cronEntry("/home/o'neil/.local/lib/sarnik/sarnik-node"),
            "* * * * * '/home/o'\\''neil/.local/lib/sarnik/sarnik-node' --scheduled-run >/dev/null 2>&1");
  EXPECT_EQ(cronEntry("/home/a b/x"), "* * * * * '/home/a b/x' --scheduled-run >/dev/null 2>&1");

  // The paths hold a quote, a double space, empty quote pairs, a dollar sign, backticks, a
  // backslash and a double quote. Each must come back from the shell byte for byte.
  const std::vector<std::string> paths = {"/home/o'neil/x", "/home/a  b/x", "/''/x", "/$HOME/`id`/\\n\"/x"};
  for (const std::string& path : paths) {
    std::string entry = cronEntry(path);
    // Cutting off the five schedule fields and everything from the flag onward leaves only the
    // quoted path word for printf to echo.
    std::string command = entry.substr(std::string("* * * * * ").size());
    command = command.substr(0, command.find(" --scheduled-run"));
    auto run = support::testing::runProgram("/bin/sh", {"-c", "printf '%s' " + command}, {});
    EXPECT_EQ(run.Stdout, path) << entry;
  }
}

// Only exit status 1 together with the "no crontab for" text counts as "no table yet". Another
// status, another text or empty error output is a real failure.
TEST(CronTableTest, RecognisesOnlyTheNoCrontabAnswer) {
  EXPECT_TRUE(isNoCrontabAnswer(1, "no crontab for alice\n"));
  EXPECT_FALSE(isNoCrontabAnswer(2, "no crontab for alice\n"));
  EXPECT_FALSE(isNoCrontabAnswer(1, "crontab: cannot open /var/spool/cron: permission denied\n"));
  EXPECT_FALSE(isNoCrontabAnswer(1, ""));
}

// ---- ensureAutostart, run through the driver with an exact environment ----

const std::string driver = SARNIK_AUTOSTART_DRIVER;
// The standard output of a successful run. Any skipped run instead writes the prefix on the next
// line, followed by its reason, to standard error.
const std::string enabled = "Automatic startup enabled\n";
const std::string skipped = "Automatic startup setup skipped: ";
// The systemd path makes these two calls in this order. Other tests append or compare this list as
// it stands.
const std::vector<std::string> systemdCalls = {"systemctl --user daemon-reload",
                                               "systemctl --user enable --now sarnik-node.timer"};

// The shell first applies setup (a umask, a file-size limit, a trap) and then execs the program
// given as $0. The settings therefore apply to the driver process itself, and env is the complete
// environment.
support::testing::runResult runDriver(const std::map<std::string, std::string>& env, const std::string& setup = "umask 022",
                                     const std::string& program = driver, const std::string& workDir = "") {
  return support::testing::runProgram("/bin/sh", {"-c", setup + "; exec \"$0\"", program}, env, "", workDir);
}

// Names of the entries, in directory order, which is unspecified. Callers sort the list or compare
// it only with zero or one name.
std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  return names;
}

// On a first run under umask 022, the copy matches the driver byte for byte with mode 0700, no
// temporary file is left behind, each new directory is 0700 and each unit is 0600.
TEST(AutostartTest, FirstInstall) {
  fakeSchedulers fake;
  auto run = runDriver(fake.env());
  EXPECT_EQ(run.Stdout, enabled);
  EXPECT_EQ(run.Stderr, "");
  EXPECT_EQ(run.Status, 0);

  EXPECT_EQ(readFile(fake.target()), readFile(driver));
  EXPECT_EQ(fileMode(fake.target()), 0700u);
  EXPECT_FALSE(exists(fake.target() + ".installing"));
  for (const char* dir : {".local", ".local/lib", ".local/lib/sarnik", ".config", ".config/systemd", ".config/systemd/user"})
    EXPECT_EQ(fileMode(fake.homePath(dir)), 0700u) << dir;
  EXPECT_EQ(readFile(fake.unitPath("sarnik-node.service")), autostart::testing::serviceText);
  EXPECT_EQ(readFile(fake.unitPath("sarnik-node.timer")), autostart::testing::timerText);
  EXPECT_EQ(fileMode(fake.unitPath("sarnik-node.service")), 0600u);
  EXPECT_EQ(fileMode(fake.unitPath("sarnik-node.timer")), 0600u);

  EXPECT_EQ(fake.calls(), systemdCalls);
  // The reload runs with /dev/null for its input, output and error.
  EXPECT_EQ(fake.streams("systemctl", "daemon-reload"), "/dev/null /dev/null /dev/null");
  // The enable command has no input and one capture for both of its output streams.
  std::string enable = fake.streams("systemctl", "enable");
  EXPECT_TRUE(enable.starts_with("/dev/null pipe:")) << enable;
  // The tokens for standard output and standard error must be the same pipe. That shared pipe is
  // how a failed enable can later report both streams in the order they were written.
  std::string out = enable.substr(enable.find(' ') + 1);
  EXPECT_EQ(out.substr(0, out.find(' ')), out.substr(out.find(' ') + 1)) << enable;
}

// systemd's own reading of the units as the node writes them. `systemd-analyze verify` reports an
// unknown key or section on its output and still succeeds, so any output fails as well. A
// private runtime directory keeps it away from a user instance that may be running.
TEST(SystemdVerifyTest, WrittenUnitsPass) {
  fakeSchedulers fake;
  ASSERT_EQ(runDriver(fake.env()).Stdout, enabled);
  // The private runtime directory lives under the fake root and is passed as XDG_RUNTIME_DIR, next
  // to a minimal PATH.
  const std::string runtime = fake.root().join("runtime");
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  auto verify = support::testing::runProgram(
      "/usr/bin/systemd-analyze",
      {"verify", "--user", fake.unitPath("sarnik-node.timer"), fake.unitPath("sarnik-node.service")},
      {{"HOME", fake.home()}, {"XDG_RUNTIME_DIR", runtime}, {"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(verify.Status, 0);
  EXPECT_EQ(verify.Stdout + verify.Stderr, "");
}

// A second run leaves an existing copy alone, keeping its content and its mode 0750. It rewrites
// an edited unit with the current text but keeps that file's mode 0640, and it makes both systemd
// calls again.
TEST(AutostartTest, SecondRunKeepsTheCopyAndRestoresTheUnits) {
  fakeSchedulers fake;
  ASSERT_EQ(runDriver(fake.env()).Stdout, enabled);
  fake.root().writeFile("home/.local/lib/sarnik/sarnik-node", "older copy", 0750);
  fake.root().writeFile("home/.config/systemd/user/sarnik-node.service", "[Unit]\nedited\n", 0640);

  auto run = runDriver(fake.env());
  EXPECT_EQ(run.Stdout, enabled);
  EXPECT_EQ(run.Stderr, "");
  EXPECT_EQ(readFile(fake.target()), "older copy");
  EXPECT_EQ(fileMode(fake.target()), 0750u);
  EXPECT_EQ(readFile(fake.unitPath("sarnik-node.service")), autostart::testing::serviceText);
  EXPECT_EQ(fileMode(fake.unitPath("sarnik-node.service")), 0640u);
  std::vector<std::string> twice = systemdCalls;
  twice.insert(twice.end(), systemdCalls.begin(), systemdCalls.end());
  EXPECT_EQ(fake.calls(), twice);
}

// Links planted at the units' names or at their temporary names are replaced by the units; the
// files they point at are never written.
TEST(AutostartTest, PlantedLinksAreReplacedNotWrittenThrough) {
  // Each name is planted on its own in a fresh fake, so every one of the four paths is tested
  // separately.
  for (const char* name : {"sarnik-node.service", "sarnik-node.timer", "sarnik-node.service.tmp", "sarnik-node.timer.tmp"}) {
    fakeSchedulers fake;
    std::string outside = fake.root().writeFile("outside", "keep me\n", 0644);
    std::filesystem::create_directories(fake.unitPath(""));
    ASSERT_EQ(::symlink(outside.c_str(), fake.unitPath(name).c_str()), 0) << name;
    auto run = runDriver(fake.env());
    EXPECT_EQ(run.Stdout, enabled) << name << run.Stderr;
    EXPECT_EQ(readFile(outside), "keep me\n") << name;
    EXPECT_EQ(fileMode(outside), 0644u) << name;
    EXPECT_EQ(readFile(fake.unitPath("sarnik-node.service")), autostart::testing::serviceText) << name;
    EXPECT_EQ(readFile(fake.unitPath("sarnik-node.timer")), autostart::testing::timerText) << name;
    auto units = entriesOf(fake.unitPath(""));
    std::sort(units.begin(), units.end());
    // After the run only the lock and the two units remain, so no temporary name is left behind,
    // and each of the three is 0600.
    EXPECT_EQ(units, (std::vector<std::string>{"sarnik-node.lock", "sarnik-node.service", "sarnik-node.timer"})) << name;
    for (const std::string& unit : units) EXPECT_EQ(fileMode(fake.unitPath(unit)), 0600u) << name << " " << unit;
  }
}

// Runs by hand take turns on a lock file of the user's own beside the units. Any user who can read
// the unit folder can lock the folder itself; held for the whole run, that costs nothing.
TEST(AutostartTest, LockOnTheUnitFolderDoesNotDelay) {
  fakeSchedulers fake;
  std::filesystem::create_directories(fake.unitPath(""));
  const int folder = ::open(fake.unitPath("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  ASSERT_EQ(::flock(folder, LOCK_EX), 0);
  const auto start = std::chrono::steady_clock::now();
  auto run = runDriver(fake.env());
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(folder);
  EXPECT_EQ(run.Stdout, enabled);
  EXPECT_EQ(run.Stderr, "");
  // If the run waited on the lock held on the folder, it would hang, so five seconds is ample for
  // a run that never takes that lock.
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(fileMode(fake.unitPath("sarnik-node.lock")), 0600u);
}

// Started as the installed copy, or with something else standing at the target: no copy is
// made, and the units and commands follow as usual.
TEST(AutostartTest, NoCopyWhenInstalledOrOccupied) {
  {
    // Started from the target path itself: the folder still holds just that one file, and the
    // units and both calls follow.
    fakeSchedulers fake;
    std::string copy = fake.root().writeFile("home/.local/lib/sarnik/sarnik-node", readFile(driver), 0700);
    auto run = runDriver(fake.env(), "umask 022", copy);
    EXPECT_EQ(run.Stdout, enabled);
    EXPECT_EQ(run.Stderr, "");
    EXPECT_EQ(entriesOf(fake.homePath(".local/lib/sarnik")), std::vector<std::string>{"sarnik-node"});
    EXPECT_EQ(readFile(fake.unitPath("sarnik-node.timer")), autostart::testing::timerText);
    EXPECT_EQ(fake.calls(), systemdCalls);
  }
  {
    // A directory occupies the target. It is left with its contents intact, no temporary copy is
    // left beside it, and setup still reports success.
    fakeSchedulers fake;
    fake.root().writeFile("home/.local/lib/sarnik/sarnik-node/inside", "x");
    auto run = runDriver(fake.env());
    EXPECT_EQ(run.Stdout, enabled);
    EXPECT_EQ(run.Stderr, "");
    EXPECT_EQ(readFile(fake.target() + "/inside"), "x");
    EXPECT_FALSE(exists(fake.target() + ".installing"));
    EXPECT_EQ(readFile(fake.unitPath("sarnik-node.service")), autostart::testing::serviceText);
    EXPECT_EQ(fake.calls(), systemdCalls);
  }
}

// The install target is built lexically from HOME; the cron entry shows it as built.
TEST(AutostartTest, HomeIsCleanedLexically) {
  // Each suffix cleans lexically back to the fake home. "/../home/" works only because the fake
  // home folder is named "home".
  const std::vector<std::string> suffixes = {"/", "//", "/./", "/../home/"};
  for (const std::string& suffix : suffixes) {
    fakeSchedulers fake;
    // A failed reload forces the cron fallback, whose entry shows the target exactly as it was
    // built.
    fake.systemctl("exit 1", "exit 0");
    auto env = fake.env();
    env["HOME"] = fake.home() + suffix;
    auto run = runDriver(env);
    EXPECT_EQ(run.Stdout, enabled) << suffix << run.Stderr;
    EXPECT_EQ(fake.table(), markerLine + "\n" + entryFor(fake.target()) + "\n") << suffix;
    EXPECT_EQ(readFile(fake.target()), readFile(driver)) << suffix;
  }
}

TEST(AutostartTest, HomeUnsetOrEmpty) {
  // An unset HOME and an empty HOME give the same message. The working directory is the fake home,
  // so the empty listing shows that nothing was created relative to it either.
  for (bool unset : {true, false}) {
    fakeSchedulers fake;
    auto env = fake.env();
    if (unset)
      env.erase("HOME");
    else
      env["HOME"] = "";
    auto run = runDriver(env, "umask 022", driver, fake.home());
    EXPECT_EQ(run.Stdout, "");
    EXPECT_EQ(run.Stderr, skipped + "$HOME is not defined\n");
    EXPECT_TRUE(entriesOf(fake.home()).empty());
    EXPECT_TRUE(fake.calls().empty());
  }
}

// With HOME pointing at a plain file, the stat of the target fails with "not a directory". The
// message names the full target path, and the file is left unchanged.
TEST(AutostartTest, HomeFailures) {
  {
    fakeSchedulers fake;
    std::string file = fake.root().writeFile("plain-file", "x");
    auto env = fake.env();
    env["HOME"] = file;
    auto run = runDriver(env);
    EXPECT_EQ(run.Stderr, skipped + "stat " + file + "/.local/lib/sarnik/sarnik-node: not a directory\n");
    EXPECT_EQ(readFile(file), "x");
    EXPECT_TRUE(fake.calls().empty());
  }
  {
    // The unit directory cannot be made: the copy stays, no unit is written, nothing runs.
    fakeSchedulers fake;
    // A file stands where .config/systemd should be a directory, so creating the unit directory
    // fails. The message names that path.
    fake.root().writeFile("home/.config/systemd", "not a directory");
    auto run = runDriver(fake.env());
    EXPECT_TRUE(run.Stderr.starts_with(skipped)) << run.Stderr;
    EXPECT_NE(run.Stderr.find(fake.homePath(".config/systemd")), std::string::npos) << run.Stderr;
    EXPECT_TRUE(run.Stderr.ends_with(": not a directory\n")) << run.Stderr;
    EXPECT_EQ(readFile(fake.target()), readFile(driver));
    EXPECT_TRUE(fake.calls().empty());
  }
}

// Creation modes follow the umask, existing directories keep theirs, and the installed copy
// ends at exactly 0700 even through a stale temporary file of another mode.
TEST(AutostartTest, ModesUnderTheUmask) {
  fakeSchedulers fake;
  for (const char* dir : {"home/.local/lib/sarnik", "home/.config/systemd/user"}) {
    std::filesystem::create_directories(fake.root().join(dir));
    chmod(fake.root().join(dir).c_str(), 0755);
  }
  // A stale 1 MiB temporary file with mode 0644. The new copy must take neither its mode nor its
  // longer content.
  fake.root().writeFile("home/.local/lib/sarnik/sarnik-node.installing", std::string(1 << 20, 'j'), 0644);

  auto run = runDriver(fake.env(), "umask 0277");
  EXPECT_EQ(run.Stdout, enabled) << run.Stderr;
  EXPECT_EQ(fileMode(fake.target()), 0700u);
  EXPECT_EQ(readFile(fake.target()), readFile(driver));
  EXPECT_FALSE(exists(fake.target() + ".installing"));
  EXPECT_EQ(fileMode(fake.homePath(".local/lib/sarnik")), 0755u);
  EXPECT_EQ(fileMode(fake.homePath(".config/systemd/user")), 0755u);
  // The units are created with 0600 under umask 0277, so they end at 0600 & ~0277 = 0400.
  EXPECT_EQ(fileMode(fake.unitPath("sarnik-node.service")), 0400u);
  EXPECT_EQ(fileMode(fake.unitPath("sarnik-node.timer")), 0400u);
}

// A write that fails part way (the file-size limit makes write fail with EFBIG, for root too)
// leaves no temporary file, no target and no unit.
TEST(AutostartTest, FailedCopyLeavesNothingBehind) {
  // The driver must be larger than the file-size limit, or the write would not fail part way.
  ASSERT_GT(readFile(driver).size(), 64u * 1024) << "the driver must be larger than the limit";
  fakeSchedulers fake;
  // The trap ignores SIGXFSZ, so the oversized write returns EFBIG instead of killing the driver.
  auto run = runDriver(fake.env(), "umask 022; trap '' XFSZ; ulimit -f 64");
  EXPECT_EQ(run.Stderr, skipped + "write " + fake.target() + ".installing: file too large\n");
  // The copy directory ends empty and .config is never made, which shows that the units are
  // written only after the copy succeeds.
  EXPECT_EQ(entriesOf(fake.homePath(".local/lib/sarnik")), std::vector<std::string>{});
  EXPECT_FALSE(exists(fake.homePath(".config")));
  EXPECT_TRUE(fake.calls().empty());
}

TEST(AutostartTest, FailedReloadInstallsTheCronEntry) {
  struct row {
    const char* name;
    std::string reload;  // empty: no systemctl on PATH
  };
  // The reload fails in three ways: systemctl is missing from PATH, it exits with status 1, or it
  // is killed by a signal. Each one must fall back to cron and still report success.
  const std::vector<row> rows = {{"missing", ""}, {"exit status", "exit 1"}, {"signal", "kill -9 $$"}};
  for (const row& r : rows) {
    fakeSchedulers fake;
    if (r.reload.empty())
      fake.removeSystemctl();
    else
      fake.systemctl(r.reload, "exit 0");
    fake.setTable("\n0 5 * * * backup\n\n");
    auto run = runDriver(fake.env());
    EXPECT_EQ(run.Stdout, enabled) << r.name;
    EXPECT_EQ(run.Stderr, "") << r.name;
    // The blank lines around the user's entry are dropped, and the marker and entry follow it.
    EXPECT_EQ(fake.table(), "0 5 * * * backup\n" + markerLine + "\n" + entryFor(fake.target()) + "\n") << r.name;
    std::vector<std::string> calls = {"crontab -l", "crontab -"};
    // When systemctl is missing, no systemctl call is recorded at all. In no row is the enable
    // call made.
    if (!r.reload.empty()) calls.insert(calls.begin(), "systemctl --user daemon-reload");
    EXPECT_EQ(fake.calls(), calls) << r.name;
    EXPECT_TRUE(fake.streams("crontab", "-l").starts_with("/dev/null ")) << r.name;
    // The timer unit is written before the reload is tried, so it stays in place even though cron
    // takes over.
    EXPECT_EQ(readFile(fake.unitPath("sarnik-node.timer")), autostart::testing::timerText) << r.name;
  }
}

TEST(AutostartTest, FailedEnableIsReportedWithItsOutput) {
  struct row {
    std::string enable;
    std::string expected;
  };
  const std::vector<row> rows = {
      {"echo 'Failed to enable unit: Unit file sarnik-node.timer does not exist.'; exit 1",
       "enable systemd user timer: exit status 1 (Failed to enable unit: Unit file sarnik-node.timer does not "
       "exist.\n)\n"},
      {"exit 4", "enable systemd user timer: exit status 4 ()\n"},
      {"echo out; echo err >&2; echo out2; exit 1", "enable systemd user timer: exit status 1 (out\nerr\nout2\n)\n"},
  };
  // A failed enable is reported together with its combined output in parentheses and does not fall
  // back to cron. The third row shows that stdout and stderr stay interleaved in the order they
  // were written.
  for (const row& r : rows) {
    fakeSchedulers fake;
    fake.systemctl("exit 0", r.enable);
    auto run = runDriver(fake.env());
    EXPECT_EQ(run.Stdout, "");
    EXPECT_EQ(run.Stderr, skipped + r.expected);
    EXPECT_EQ(fake.calls(), systemdCalls);  // the crontab is not touched
  }
}

TEST(AutostartTest, CrontabFailures) {
  struct row {
    const char* name;
    std::string list, replace;  // empty list: no crontab on PATH
    std::string expected;       // prefix of the message when it ends in "()"
    std::vector<std::string> calls;
  };
  // A listing that fails with some output on stdout is still an error. A failed replacement has no
  // "list crontab:" prefix. A missing crontab program ends with empty parentheses.
  const std::vector<row> rows = {
      {"listing fails", "echo '1 * * * * partial'; echo 'crontab: cannot open spool' >&2; exit 2",
       autostart::testing::storeTable,
       "install cron fallback: list crontab: exit status 2 (crontab: cannot open spool\n)\n", {"crontab -l"}},
      {"listing exits 1 with another text", "echo 'crontab: permission denied' >&2; exit 1", autostart::testing::storeTable,
       "install cron fallback: list crontab: exit status 1 (crontab: permission denied\n)\n", {"crontab -l"}},
      {"replacement fails", autostart::testing::listStoredTable, "/bin/cat >/dev/null; echo 'bad minute' >&2; exit 1",
       "install cron fallback: exit status 1 (bad minute\n)\n", {"crontab -l", "crontab -"}},
      {"no crontab program", "", "", "install cron fallback: list crontab: ", {}},
  };
  for (const row& r : rows) {
    fakeSchedulers fake;
    // Without systemctl the reload fails at once, so every row reaches the crontab path.
    fake.removeSystemctl();
    if (r.list.empty())
      fake.removeCrontab();
    else
      fake.crontab(r.list, r.replace);
    fake.setTable("0 5 * * * backup\n");
    auto run = runDriver(fake.env());
    EXPECT_EQ(run.Stdout, "") << r.name;
    if (r.list.empty()) {
      EXPECT_TRUE(run.Stderr.starts_with(skipped + r.expected)) << run.Stderr;
      EXPECT_TRUE(run.Stderr.ends_with(" ()\n")) << run.Stderr;
    } else {
      EXPECT_EQ(run.Stderr, skipped + r.expected) << r.name;
    }
    // In every row the stored table is left exactly as it was before the run.
    EXPECT_EQ(fake.table(), "0 5 * * * backup\n") << r.name;
    EXPECT_EQ(fake.calls(), r.calls) << r.name;
  }
}

// ---- the real crontab program, under a throwaway account so no real table is at risk ----

class throwawayUser {
 public:
  // The pid in the account name keeps parallel test processes apart. The account is a system
  // account with no home folder and a nologin shell.
  throwawayUser() : name_("sarnik-ct-" + std::to_string(getpid())) {
    auto r = support::testing::runProgram("/usr/sbin/useradd", {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin", name_},
                                         {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
    created_ = r.Status == 0;
    error_ = r.Stderr;
  }
  // Cleanup runs only for an account this object created: it first removes the account's crontab,
  // then the account itself.
  ~throwawayUser() {
    if (!created_) return;
    (void)crontab({"-r"});
    (void)support::testing::runProgram("/usr/sbin/userdel", {name_}, {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
  }
  bool created() const { return created_; }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }
  // crontab run by root on this user's table.
  support::testing::runResult crontab(std::vector<std::string> args, const std::string& in = "") const {
    // Adding -u with the account name lets root list or replace that account's table.
    args.insert(args.begin(), {"-u", name_});
    return support::testing::runProgram("/usr/bin/crontab", args, {{"PATH", "/usr/bin:/bin"}}, in);
  }

 private:
  std::string name_;
  bool created_ = false;
  std::string error_;
};

// installCronFallback in a child that has become the user; returns the error text.
std::string installAs(const throwawayUser& user, const std::string& executablePath) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const passwd* pw = getpwnam(user.name().c_str());
    // Supplementary groups and the gid are dropped before the uid, because after setuid the
    // process can no longer change its groups. Exit status 3 marks a failed switch.
    if (pw == nullptr || setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(3);
    setenv("PATH", "/usr/bin:/bin", 1);
    Error err = installCronFallback(executablePath);
    std::string text = err.text();
    (void)!write(fds[1], text.data(), text.size());
    _exit(err ? 1 : 0);
  }
  close(fds[1]);
  std::string text;
  char buf[4096];
  // The loop reads until end of file, which comes when the child exits and its write end closes.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // An abnormal exit or status 3 means the install never ran as the user. Otherwise the returned
  // text is the install's own error text.
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 3) return "child could not become the user";
  return text;
}

TEST(RealCrontabTest, TableIsAcceptedAndReadBackUnchanged) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a throwaway user; the real crontab is never touched";
  if (!exists("/usr/sbin/useradd") || !exists("/usr/bin/crontab")) GTEST_SKIP() << "useradd or crontab missing";
  throwawayUser user;
  if (!user.created()) GTEST_SKIP() << "useradd failed: " << user.error();

  // The path holds a quote and a space, so the quoting must survive the real crontab program's own
  // parsing.
  const std::string path = "/home/o'neil/my dir/.local/lib/sarnik/sarnik-node";
  // No crontab yet.
  EXPECT_EQ(installAs(user, path), "");
  const std::string own = markerLine + "\n" + cronEntry(path) + "\n";
  EXPECT_EQ(user.crontab({"-l"}).Stdout, own);

  // The user's own lines survive, and repeated installs keep one entry.
  ASSERT_EQ(user.crontab({"-"}, "MAILTO=\"\"\n\n0 5 * * * /usr/bin/true\n" + own).Status, 0);
  EXPECT_EQ(installAs(user, path), "");
  EXPECT_EQ(installAs(user, path), "");
  EXPECT_EQ(user.crontab({"-l"}).Stdout, "MAILTO=\"\"\n0 5 * * * /usr/bin/true\n" + own);

  // What removal installs: the user's lines alone, and an empty table once nothing else is left.
  for (const std::string& left : {std::string("MAILTO=\"\"\n0 5 * * * /usr/bin/true\n"), std::string()}) {
    const std::string table = withoutOwnCronLines(left + own);
    EXPECT_EQ(table, left);
    EXPECT_EQ(user.crontab({"-"}, table).Status, 0);
    EXPECT_EQ(user.crontab({"-l"}).Stdout, left);
  }
}

}  // namespace
}  // namespace sarnik
