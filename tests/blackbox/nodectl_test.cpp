// The companion program against what the built node really leaves in a private home: enrolled by
// hand with the fake systemctl and crontab, then status, uninstall and uninstall -purge. Run as
// root, everything runs as the unprivileged user nobody, as an operator's account would.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string_view>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/worker-node/autostart/testing/fake_schedulers.h"
#include "apps/worker-node/server/testing/fake_server.h"
#include "tests/node_support/run_node.h"
#include "tests/support/as_nobody.h"
#include "tests/support/file_helpers.h"

namespace {

using sarnik::autostart::testing::fakeSchedulers;
using sarnik::server::testing::configKey;
using sarnik::server::testing::enrollKey;
using sarnik::server::testing::fakeServer;
using sarnik::support::testing::builtVersion;
using sarnik::support::testing::exists;
using sarnik::support::testing::nobodyID;
using sarnik::support::testing::nodeBinary;
using sarnik::support::testing::readFile;
using sarnik::support::testing::runProgram;
using sarnik::support::testing::runResult;
using sarnik::support::testing::tempDir;

const std::string token = "tok-3f9a-never-shown";
// The user's lines as a run by hand leaves them (it drops blank lines).
const std::string userTable = "MAILTO=\"\"\n0 5 * * * /usr/bin/backup\n";
const std::string noBus = "echo 'Failed to connect to bus: No medium found' >&2; exit 1";

// The environment variable wins only when set and non-empty; otherwise the path compiled in as
// SARNIK_BUILT_NODECTL is used.
std::string nodectlBinary() {
  const char* p = std::getenv("SARNIK_NODECTL_BINARY");
  return p != nullptr && *p != '\0' ? p : SARNIK_BUILT_NODECTL;
}

// Dropping to nobody needs both root and an executable setpriv; without either, every program runs
// as the current user and the ownership steps in run are skipped.
bool asNobody() { return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0; }

// A private home with the fake schedulers, owned by the user the programs run as.
class NodectlFlow : public ::testing::Test {
 protected:
  // The enrollment endpoint answers with node-7, the token and both intervals, and the crontab
  // starts with the user's own lines, so each test can check that those lines come back unchanged.
  void SetUp() override {
    server.answer(enrollKey, 200,
                  R"({"node_id":"node-7","token":")" + token +
                      R"(","inventory_interval_minutes":60,"heartbeat_interval_minutes":5})");
    fake.setTable(userTable);
  }

  // The programs' files belong to nobody once they have run; the test reads them as root.
  runResult run(const std::string& program, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& extraEnv = {}) {
    // std::map::insert never overwrites, so a key that the fake schedulers' environment already
    // sets keeps its value over the same key in extraEnv.
    std::map<std::string, std::string> env = fake.env();
    env.insert(extraEnv.begin(), extraEnv.end());
    if (!asNobody()) return runProgram(program, args, env);
    // Files the test itself created as root, such as a symlink or a lock file, are handed to
    // nobody before each run so the unprivileged program can remove or rewrite them; lchown
    // changes a symlink itself, not its target, and ownership errors are ignored.
    for (const auto& e : std::filesystem::recursive_directory_iterator(fake.root().path())) {
      (void)::lchown(e.path().c_str(), nobodyID, nobodyID);
    }
    (void)::chown(fake.root().path().c_str(), nobodyID, nobodyID);
    // setpriv switches the real and effective user and group to 65534, drops supplementary groups,
    // then runs the program with the given arguments and the same environment.
    std::vector<std::string> full = {"--reuid=65534", "--regid=65534", "--clear-groups", program};
    full.insert(full.end(), args.begin(), args.end());
    return runProgram("/usr/bin/setpriv", full, env);
  }
  runResult node(std::vector<std::string> args) {
    // Every node run enrolls against the fake server under label lab-1, and status later prints
    // that label and the server URL back.
    args.insert(args.begin(), {"-server", server.url(), "-label", "lab-1"});
    return run(nodeBinary(), args);
  }
  // A run as the timer starts it.
  runResult scheduledNode() {
    // Together with -scheduled-run, this variable makes status report the run as "started by
    // timer" rather than "started by hand".
    return run(nodeBinary(), {"-scheduled-run"},
               {{"INVOCATION_ID", "0123456789abcdef0123456789abcdef"}});
  }
  runResult nodectl(const std::vector<std::string>& args) { return run(nodectlBinary(), args); }

  std::string credentialFile() const { return fake.homePath(".config/sarnik/node.json"); }

  // Everything left in the home that carries the node's name.
  std::vector<std::string> nodeLeftovers() const {
    std::vector<std::string> left;
    // inHome is the path with the home prefix cut off, for example "/.config/sarnik/node.json".
    // Every file counts, but a directory counts only if its path contains "sarnik", so "/.config"
    // may stay while "/.config/sarnik" may not.
    for (const auto& e : std::filesystem::recursive_directory_iterator(fake.home())) {
      const std::string inHome = e.path().string().substr(fake.home().size());
      if (inHome.find("sarnik") != std::string::npos || !e.is_directory()) left.push_back(inHome);
    }
    return left;
  }

  // "<name>: ####-##-## ##:##:## UTC (<digits> second ago)" or "... seconds ago)".
  static bool stampLine(std::string_view line, std::string_view name) {
    const std::string prefix = std::string(name) + ": ";
    const std::string_view shape = "####-##-## ##:##:## UTC (";
    if (!line.starts_with(prefix)) return false;
    line.remove_prefix(prefix.size());
    // Without this length check, the loop below would index past the end of a short line.
    if (line.size() < shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
      const bool digit = line[i] >= '0' && line[i] <= '9';
      if (shape[i] == '#' ? !digit : line[i] != shape[i]) return false;
    }
    line.remove_prefix(shape.size());
    size_t digits = 0;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
    // Requires at least one digit, so "( second ago)" is rejected.
    if (digits == 0) return false;
    line.remove_prefix(digits);
    // Either ending is accepted whatever the count, so "1 seconds ago)" also passes.
    return line == " second ago)" || line == " seconds ago)";
  }

  // scheduler is the exact text expected after "scheduler: ", either "cron" or "systemd timer".
  void expectStatusOfEnrolledNode(const std::string& scheduler) {
    runResult st = nodectl({"status"});
    EXPECT_EQ(st.Status, 0) << st.Stdout << st.Stderr;
    EXPECT_EQ(st.Stderr, "");
    const std::string head = "credential file: " + credentialFile() +
                             "\nnode id: node-7\nlabel: lab-1\nserver: " + server.url() +
                             "\nscheduler: " + scheduler + "\ninstalled copy: " + fake.target() + " (version " +
                             builtVersion + ")\nprevious copy: none\n";
    EXPECT_EQ(st.Stdout.substr(0, head.size()), head);
    // Each time as "YYYY-MM-DD hh:mm:ss UTC (N second(s) ago)"; "#" stands for a digit.
    std::istringstream times(st.Stdout.substr(std::min(head.size(), st.Stdout.size())));
    std::vector<std::string> lines;
    for (std::string line; std::getline(times, line);) lines.push_back(line);
    // Right after the enrollment: nothing sent yet, one run by hand that ended well.
    ASSERT_EQ(lines.size(), 7u) << st.Stdout;
    EXPECT_EQ(lines[0], "last heartbeat: none yet");
    EXPECT_EQ(lines[1], "last inventory: none yet");
    EXPECT_TRUE(stampLine(lines[2], "last successful run")) << lines[2];
    // The time in lines[3] is not checked with stampLine, because the line carries text after
    // "ago)".
    EXPECT_TRUE(lines[3].starts_with("last run: ") && lines[3].ends_with(" ago), started by hand: ok")) << lines[3];
    // The first 8 bytes of SHA-256("node-7") modulo 60,000, worked out by hand; no failures yet.
    EXPECT_EQ(lines[4], "own second: 13.808 (cron-started runs contact the server then, each minute)");
    EXPECT_EQ(lines[5], "server failures in a row: 0");
    EXPECT_EQ(lines[6], "next contact: at the next run");
    // The token from enrollment must appear nowhere in the status output.
    EXPECT_EQ(st.Stdout.find(token), std::string::npos);
  }

  void expectNothingLeftAfterPurge() {
    // Unlike a plain uninstall, -purge also deletes the credential file, after which nothing named
    // for the node and no file of any kind may remain in the home, and the crontab must equal the
    // user's table again.
    runResult purge = nodectl({"uninstall", "-purge"});
    EXPECT_EQ(purge.Status, 0) << purge.Stdout << purge.Stderr;
    EXPECT_NE(purge.Stdout.find("Removed " + credentialFile() + "\n"), std::string::npos) << purge.Stdout;
    EXPECT_EQ(nodeLeftovers(), std::vector<std::string>{});
    EXPECT_EQ(fake.table(), userTable);

    runResult st = nodectl({"status"});
    // With no enrolled node, status exits 1 and prints only four lines, with "none" for the
    // scheduler and both copies.
    EXPECT_EQ(st.Status, 1);
    EXPECT_EQ(st.Stdout, "credential file: " + credentialFile() +
                             " (missing: no enrolled node)\nscheduler: none\ninstalled copy: none\nprevious copy: none\n");
  }

  fakeServer server;
  fakeSchedulers fake;
};

TEST_F(NodectlFlow, CronFallback) {
  // All four scripts handed to the fake systemctl fail, so the node cannot use the user's systemd
  // instance and enrolls through cron, as the status check below confirms.
  fake.systemctl(noBus, "exit 1", noBus, noBus);
  runResult enrolled = node({});
  ASSERT_EQ(enrolled.Stdout, "Automatic startup enabled\nNode registered successfully: node-7\n") << enrolled.Stderr;
  expectStatusOfEnrolledNode("cron");
  // A timer enabled on an earlier day, when the user's systemd instance still answered.
  std::filesystem::create_directories(fake.unitPath("timers.target.wants"));
  // A timer link created behind the node's back; uninstall must still remove it even though
  // systemctl cannot be reached.
  ASSERT_EQ(::symlink("../sarnik-node.timer", fake.unitPath("timers.target.wants/sarnik-node.timer").c_str()), 0);
  // What an update leaves beside the installed copy: the replaced one and the update lock.
  std::filesystem::copy_file(fake.target(), fake.target() + ".previous");
  { std::ofstream lock(fake.target() + ".lock"); }

  // A plain uninstall removes the unit files, the timer link, the lock, the installed copy and
  // both files beside it, plus the crontab entry, but keeps the credential file.
  runResult removed = nodectl({"uninstall"});
  EXPECT_EQ(removed.Status, 0) << removed.Stdout << removed.Stderr;
  EXPECT_EQ(removed.Stderr, "");
  for (const std::string& gone :
       {fake.unitPath("timers.target.wants/sarnik-node.timer"), fake.unitPath("sarnik-node.service"),
        fake.unitPath("sarnik-node.timer"), fake.unitPath("sarnik-node.lock"), fake.target(),
        fake.target() + ".previous", fake.target() + ".lock"}) {
    EXPECT_NE(removed.Stdout.find("Removed " + gone + "\n"), std::string::npos) << gone << "\n" << removed.Stdout;
    EXPECT_FALSE(exists(gone)) << gone;
  }
  EXPECT_NE(removed.Stdout.find("Removed the node's entry and marker line from the crontab\n"), std::string::npos);
  EXPECT_EQ(fake.table(), userTable) << "the user's lines stay as they were";
  EXPECT_TRUE(exists(credentialFile()));

  // A repeated uninstall still exits 0, reports "Nothing to remove" and leaves the crontab as it
  // was.
  runResult again = nodectl({"uninstall"});
  EXPECT_EQ(again.Status, 0);
  EXPECT_NE(again.Stdout.find("Nothing to remove\n"), std::string::npos) << again.Stdout;
  EXPECT_EQ(fake.table(), userTable);

  runResult st = nodectl({"status"});
  // Exit 3 distinguishes an enrolled node that has no schedule from one that has no node at all
  // (exit 1).
  EXPECT_EQ(st.Status, 3) << "enrolled, no schedule: " << st.Stdout;
  EXPECT_NE(st.Stdout.find("\nscheduler: none\n"), std::string::npos) << st.Stdout;

  expectNothingLeftAfterPurge();
}

// Here the fake systemctl is left with its default answers, and status reports enrollment through
// a systemd timer.
TEST_F(NodectlFlow, SystemdTimer) {
  runResult enrolled = node({});
  ASSERT_EQ(enrolled.Stdout, "Automatic startup enabled\nNode registered successfully: node-7\n") << enrolled.Stderr;
  expectStatusOfEnrolledNode("systemd timer");
  // Records how many scheduler calls enrollment and status made, so that only the calls uninstall
  // makes are compared below.
  const size_t before = fake.calls().size();

  runResult removed = nodectl({"uninstall"});
  EXPECT_EQ(removed.Status, 0) << removed.Stdout << removed.Stderr;
  const std::vector<std::string> calls = fake.calls();
  // Uninstall makes exactly these three calls in this order: it disables and stops the timer,
  // reloads the units, then lists the crontab to look for a node entry.
  EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()),
            (std::vector<std::string>{"systemctl --user disable --now sarnik-node.timer",
                                      "systemctl --user daemon-reload", "crontab -l"}));
  EXPECT_NE(removed.Stdout.find("Disabled and stopped sarnik-node.timer\n"), std::string::npos) << removed.Stdout;
  EXPECT_FALSE(exists(fake.unitPath("sarnik-node.timer")));
  EXPECT_FALSE(exists(fake.target()));
  EXPECT_EQ(fake.table(), userTable);

  expectNothingLeftAfterPurge();
}

// Scheduled runs against a server whose policy fetch fails, then a good run: status, its JSON
// and the metrics tell the one from the other, the log keeps both runs, the token shows nowhere.
TEST_F(NodectlFlow, HealthOfScheduledRuns) {
  runResult enrolled = node({});
  ASSERT_EQ(enrolled.Stdout, "Automatic startup enabled\nNode registered successfully: node-7\n") << enrolled.Stderr;
  // From here on the policy fetch answers 500, so the next scheduled run fails with the server's
  // detail text.
  server.answer(configKey, 500, R"({"detail":"database down"})");
  runResult failed = scheduledNode();
  ASSERT_EQ(failed.Status, 1) << failed.Stdout << failed.Stderr;
  const std::string printed = "Sarnik node error: Sarnik API error (500): database down";
  ASSERT_EQ(failed.Stderr, printed + "\n");

  runResult st = nodectl({"status"});
  // Exit 4 marks a failed last run. Status also shows when the failures began, a failure count of
  // 1, and a next contact that scheduled runs wait for.
  EXPECT_EQ(st.Status, 4) << st.Stdout;
  EXPECT_NE(st.Stdout.find(", started by timer: failed (" + printed + ")\n"), std::string::npos) << st.Stdout;
  EXPECT_NE(st.Stdout.find("\nfailing since: "), std::string::npos) << st.Stdout;
  EXPECT_NE(st.Stdout.find("\nserver failures in a row: 1\n"), std::string::npos) << st.Stdout;
  EXPECT_NE(st.Stdout.find(" (scheduled runs wait until then)\n"), std::string::npos) << st.Stdout;
  EXPECT_TRUE(st.Stdout.ends_with("\nunhealthy: the last run failed: " + printed + "\n")) << st.Stdout;

  runResult js = nodectl({"status", "-json"});
  EXPECT_EQ(js.Status, 4);
  EXPECT_NE(js.Stdout.find(R"("healthy":false)"), std::string::npos) << js.Stdout;
  // The JSON keys are checked as contiguous text, so the test relies on error, ok, outcome and
  // started_at appearing side by side in that order.
  EXPECT_NE(js.Stdout.find(R"("ok":false,"outcome":"failed","started_at":")"), std::string::npos) << js.Stdout;
  EXPECT_NE(js.Stdout.find(R"("error":")" + printed + R"(")"), std::string::npos) << js.Stdout;

  runResult metrics = nodectl({"metrics"});
  // metrics exits 0 even while the node is unhealthy; health shows only in the gauge values.
  EXPECT_EQ(metrics.Status, 0);
  EXPECT_NE(metrics.Stdout.find("\nsarnik_node_last_run_ok 0\n"), std::string::npos) << metrics.Stdout;
  EXPECT_NE(metrics.Stdout.find("\nsarnik_node_healthy 0\n"), std::string::npos) << metrics.Stdout;

  // Good again; by hand, since scheduled runs now wait out the failure.
  server.answer(configKey, 200,
                R"({"uploads_enabled":false,"inventory_interval_minutes":60,"heartbeat_interval_minutes":5})");
  // uploads_enabled false makes this run end as "paused", and status counts that outcome as
  // healthy (exit 0, no "unhealthy" line).
  runResult good = node({"-no-autostart"});
  EXPECT_EQ(good.Stdout, "Upload paused by administrator\n") << good.Stderr;
  st = nodectl({"status"});
  EXPECT_EQ(st.Status, 0) << st.Stdout;
  EXPECT_NE(st.Stdout.find(", started by hand: paused\n"), std::string::npos) << st.Stdout;
  EXPECT_EQ(st.Stdout.find("unhealthy"), std::string::npos) << st.Stdout;
  js = nodectl({"status", "-json"});
  EXPECT_NE(js.Stdout.find(R"("healthy":true)"), std::string::npos) << js.Stdout;
  EXPECT_NE(js.Stdout.find(R"("error":null,"ok":true,"outcome":"paused")"), std::string::npos) << js.Stdout;
  const std::string metricsFile = fake.homePath("metrics/sarnik.prom");
  // The directory is created as root before the run; run then hands it to nobody so the metrics
  // file can be written into it.
  std::filesystem::create_directories(fake.homePath("metrics"));
  metrics = nodectl({"metrics", "-output", metricsFile});
  EXPECT_EQ(metrics.Status, 0) << metrics.Stderr;
  EXPECT_NE(readFile(metricsFile).find("\nsarnik_node_last_run_ok 1\n"), std::string::npos) << readFile(metricsFile);

  // Every run's lines, each after its time.
  const std::string log = readFile(fake.homePath(".local/state/sarnik/node.log"));
  for (const std::string& text : {std::string("Node registered successfully: node-7"), printed,
                                  std::string("Upload paused by administrator")}) {
    // Each line must start the log or follow a newline, carry a UTC timestamp with milliseconds,
    // and end right after the text. Only parentheses in the text are escaped (for "(500)"), so a
    // text with other regex metacharacters would not match literally.
    EXPECT_TRUE(std::regex_search(log, std::regex(R"((^|\n)\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )" +
                                                  std::regex_replace(text, std::regex(R"([()])"), R"(\$&)") +
                                                  "\n")))
        << text << "\n" << log;
  }
  // The token must appear in none of the outputs, the metrics file, the log or the ".state" file
  // beside the credential file.
  for (const std::string& out : {st.Stdout, js.Stdout, metrics.Stdout, readFile(metricsFile), log,
                                 readFile(credentialFile() + ".state")}) {
    EXPECT_EQ(out.find(token), std::string::npos) << out;
  }
}

// Status exits 1 with the file named for every credential file that holds no usable node.
TEST_F(NodectlFlow, CredentialFilesWithoutANode) {
  // One credential file case, with the expected first line of stdout and the expected start of
  // stderr.
  struct row {
    const char* name;
    std::string content;  // "" : a directory stands there
    mode_t mode;
    std::string firstLine;
    std::string error;  // start of standard error after the file's name
  };
  const std::string path = credentialFile();
  // The "empty" row writes a single newline, because empty content is reserved for the directory
  // case.
  const std::vector<row> rows = {
      {"not JSON", "{\"token\": ", 0600, " (cannot be read)", ": json: "},
      {"empty", "\n", 0600, " (cannot be read)", ": json: "},
      {"wrong type", "{\"token\": 7}", 0600, " (cannot be read)", ": json: cannot decode number 7"},
      {"directory", "", 0700, " (cannot be read)", ": "},
      {"no token", "{\"node_id\": \"node-7\", \"token\": \"\"}", 0600, " (no token: not enrolled)", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row starts from a missing .config/sarnik, so no row sees what the previous one wrote.
    std::filesystem::remove_all(fake.homePath(".config/sarnik"));
    if (r.content.empty()) {
      std::filesystem::create_directories(path);
    } else {
      fake.root().writeFile("home/.config/sarnik/node.json", r.content, r.mode);
    }
    runResult st = nodectl({"status"});
    EXPECT_EQ(st.Status, 1);
    // Each of these cases ends at "scheduler: none" after the file's line, as with no enrolled
    // node.
    EXPECT_TRUE(st.Stdout.starts_with("credential file: " + path + r.firstLine + "\nscheduler: none\n")) << st.Stdout;
    // A file with an empty token is read without error, so nothing goes to stderr.
    if (r.error.empty()) {
      EXPECT_EQ(st.Stderr, "");
    } else {
      EXPECT_TRUE(st.Stderr.starts_with("sarnik-nodectl: read credential file " + path + r.error)) << st.Stderr;
    }
  }
  // Unreadable for its owner: only an ordinary user meets the refusal.
  if (::geteuid() != 0 || asNobody()) {
    std::filesystem::remove_all(fake.homePath(".config/sarnik"));
    // Root ignores file modes, which is why this case runs only as an ordinary user or when the
    // programs drop to nobody.
    fake.root().writeFile("home/.config/sarnik/node.json", "{}", 0000);
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    runResult st = nodectl({"status"});
    EXPECT_EQ(st.Status, 1);
    EXPECT_EQ(st.Stderr, "sarnik-nodectl: read credential file " + path + ": open " + path + ": permission denied\n");
  }
}

// Each call either asks for usage or makes a usage error. Errors exit 2 and help exits 0; in every
// case the message and the usage text go to stderr and stdout stays empty.
TEST(NodectlUsage, CommandsAndOptions) {
  struct row {
    std::vector<std::string> args;
    int status;
    std::string firstLine;  // of standard error
  };
  const std::vector<row> rows = {
      {{}, 2, "no command given"},
      {{"-h"}, 0, "Usage of "},
      {{"status", "-help"}, 0, "Usage of "},
      {{"start"}, 2, "unknown command: start"},
      {{"status", "-purge"}, 2, "flag provided but not defined: -purge"},
      {{"uninstall", "-purge=maybe"}, 2, "invalid boolean value \"maybe\" for -purge: parse error"},
      {{"status", "-credential-file"}, 2, "flag needs an argument: -credential-file"},
      {{"status", "extra"}, 2, "unexpected argument: extra"},
      {{"status", "-json", "--", "x"}, 2, "unexpected argument: x"},
      {{"metrics", "-json"}, 2, "flag provided but not defined: -json"},
  };
  // A fresh temporary HOME keeps these runs away from the real home; no fake schedulers are set up
  // here.
  tempDir home;
  for (const row& r : rows) {
    runResult run = runProgram(nodectlBinary(), r.args, {{"HOME", home.path()}});
    EXPECT_EQ(run.Status, r.status);
    EXPECT_TRUE(run.Stderr.starts_with(r.firstLine)) << run.Stderr;
    // The uninstall synopsis line is expected in stderr for every row, including the successful -h
    // and -help.
    EXPECT_NE(run.Stderr.find("\n  " + nodectlBinary() + " uninstall [-purge] [-credential-file path]\n"),
              std::string::npos)
        << run.Stderr;
    EXPECT_EQ(run.Stdout, "");
  }
}

}  // namespace
