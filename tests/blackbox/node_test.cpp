// The node binary against a loopback server: enrollment, policy, heartbeat, inventory, the
// credential file and the run's messages and exit statuses.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apps/worker-node/server/testing/fake_server.h"
#include "tests/node_support/credential_file.h"
#include "tests/node_support/run_node.h"
#include "tests/support/file_helpers.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

using sarnik::server::testing::claimKey;
using sarnik::server::testing::configKey;
using sarnik::server::testing::enrollKey;
using sarnik::server::testing::fakeServer;
using sarnik::server::testing::heartbeatKey;
using sarnik::server::testing::inventoryKey;
using sarnik::support::testing::builtVersion;
using sarnik::support::testing::credentialText;
using sarnik::support::testing::exists;
using sarnik::support::testing::fileMode;
using sarnik::support::testing::isWholeCredentialFile;
using sarnik::support::testing::nodeBinary;
using sarnik::support::testing::readFile;
using sarnik::support::testing::runNode;
using sarnik::support::testing::runProgram;
using sarnik::support::testing::runResult;
using sarnik::support::testing::storedNumber;
using sarnik::support::testing::tempDir;


class NodeRun : public ::testing::Test {
 protected:
  // Each TEST_F builds a fresh fixture, so every test gets its own temporary home, fake server and
  // credential path. With 1 KiB blocks, the 9007199254740993 available blocks are 2^63 + 1024
  // bytes and the 9007199254740995 total blocks are 2^63 + 3072 bytes, both above the largest
  // int64.
  void SetUp() override {
    // A df whose one file system has more than 2^53 bytes available: 2^53+1 blocks of 1 KiB.
    dir.writeScript("bin/df",
                    "#!/bin/sh\n"
                    "echo 'Filesystem 1024-blocks Used Available Capacity Mounted on'\n"
                    "echo '/dev/big 9007199254740995 2 9007199254740993 1% /data'\n");
    // enrolled() writes the same file through its path relative to dir, so both must stay in step.
    credFile = dir.join("config/sarnik/node.json");
  }

  // The extra flags go after the fixed ones. The only environment named is HOME and PATH into dir,
  // so the df found on PATH is the scripted one.
  runResult run(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-server", server.url(), "-credential-file", credFile, "-no-autostart",
                                  "-label", "lab"};
    args.insert(args.end(), extra.begin(), extra.end());
    return runNode(args, {{"HOME", dir.path()}, {"PATH", dir.join("bin")}});
  }

  // An enrolled node whose stored state is given.
  void enrolled(int64_t invInterval, int64_t hbInterval, int64_t lastInv, int64_t lastHb) {
    // Mode 0600 is the mode the node gives its own file (checked in EnrollsAndStoresCredentials),
    // so tests that start from here look like a node that enrolled itself.
    dir.writeFile("config/sarnik/node.json",
                  credentialText(server.url(), "tok-1", invInterval, hbInterval, lastInv, lastHb), 0600);
  }

  void policy(const std::string& body) { server.answer(configKey, 200, body); }

  tempDir dir;
  fakeServer server;
  std::string credFile;
};

TEST_F(NodeRun, EnrollsAndStoresCredentials) {
  server.answer(enrollKey, 200,
                R"({"node_id":"node-7","token":"tok-1","uploads_enabled":true,)"
                R"("inventory_interval_minutes":60,"heartbeat_interval_minutes":5})");
  // The stored enrollment time cannot be known in advance, so it is bracketed between the clock
  // read before and after the run.
  const int64_t before = std::time(nullptr);
  runResult r = run({"-enrollment-code", "  abc \t"});
  const int64_t after = std::time(nullptr);
  EXPECT_EQ(r.Stdout, "Node registered successfully: node-7\n");
  EXPECT_EQ(r.Stderr, "");
  EXPECT_EQ(r.Status, 0);

  auto reqs = server.requestsTo(enrollKey);
  ASSERT_EQ(reqs.size(), 1u);
  const auto& req = reqs[0];
  // Before enrollment there is no token, so the request must carry the version headers but no
  // Authorization header.
  EXPECT_EQ(req.header("User-Agent"), std::string("SarnikNode/") + builtVersion);
  EXPECT_EQ(req.header("X-Sarnik-Node-Version"), builtVersion);
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("Content-Length"), std::to_string(req.Body.size()));
  EXPECT_FALSE(req.hasHeader("Authorization"));
  // rfind at position 0 is a starts-with check. The code "  abc \t" must arrive trimmed to "abc"
  // and come first in the body.
  EXPECT_EQ(req.Body.rfind(R"({"code":"abc","inventory":{"schema_version":1,"node_label":"lab","hostname":)", 0), 0u)
      << req.Body;
  // The expected bytes follow from the df script: 9007199254740993 × 1024 = 9223372036854776832. A
  // double holds this as 2^63, so the exact figure shows the sizes are not rounded through
  // floating point.
  EXPECT_NE(req.Body.find(R"("storage":[{"free_bytes":9223372036854776832,"mount":"/data",)"
                          R"("total_bytes":9223372036854778880}],"gpu":[],"tools":{"sarnik_node":")" +
                          std::string(builtVersion) +
                          R"("},)"
                          R"("capabilities":{"native_binary":true},"network_probes":[],)"
                          R"("privacy":{"credentials_collected":false,"environment_variables_collected":false,)"
                          R"("ip_addresses_collected":false,"process_list_collected":false}}})"),
            std::string::npos)
      << req.Body;

  // Both times equal the enrollment time; the layout is fixed.
  std::string stored = readFile(credFile);
  const int64_t t = storedNumber(stored, "last_inventory_at");
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  EXPECT_EQ(stored, credentialText(server.url(), "tok-1", 60, 5, t, t));
  // The node created config and config/sarnik itself, and both must be private like the file.
  EXPECT_EQ(fileMode(credFile), 0600u);
  EXPECT_EQ(fileMode(dir.join("config/sarnik")), 0700u);
  EXPECT_EQ(fileMode(dir.join("config")), 0700u);
}

// A credential folder that cannot take the file ends the run before the enrollment request: a
// token handed out and then lost would leave an orphan node on the server at every retry.
TEST_F(NodeRun, FullDiskAtEnrollmentSendsNoRequest) {
  server.answer(enrollKey, 200, R"({"node_id":"node-7","token":"tok-1"})");
  // Writing .keep creates config/sarnik, which must exist to serve as the tmpfs mount point.
  const std::string folder = dir.join("config/sarnik");
  dir.writeFile("config/sarnik/.keep", "");
  // A private mount namespace with a full 16 KiB tmpfs over the credential folder.
  const std::string mountFull = "mount -t tmpfs -o size=16k tmpfs '" + folder + "' && " +
                                "dd if=/dev/zero of='" + folder + "/fill' bs=4k count=64 2>/dev/null; ";
  // -r maps the user to root and -m gives a private mount namespace. dd writes 64 × 4 KiB = 256
  // KiB into the 16 KiB tmpfs and stops when it is full. The ';' lets the command go on whatever
  // dd returns. Where this probe cannot mount, the case is skipped rather than failed.
  runResult probe = runProgram("/usr/bin/unshare", {"-rm", "/bin/sh", "-c", mountFull + "true"},
                                                {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
  if (probe.Status != 0) GTEST_SKIP() << "no private tmpfs mount here: " << probe.Stderr;

  // The node must start inside the same namespace as the mount, so it is one shell command. env -i
  // empties the environment except HOME and PATH.
  std::string node = "env -i HOME='" + dir.path() + "' PATH='" + dir.join("bin") + "' '" +
                     nodeBinary() + "' -server " + server.url() + " -credential-file '" + credFile +
                     "' -no-autostart -no-update -label lab";
  // exec replaces the shell, so the status and output seen are the node's own.
  runResult r = runProgram("/usr/bin/unshare", {"-rm", "/bin/sh", "-c", mountFull + "exec " + node},
                                            {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
  // The run's record cannot be written either: one line more, the status unchanged.
  EXPECT_EQ(r.Stderr, "Sarnik node error: write " + credFile + ".tmp: no space left on device\n" +
                          "Run record not saved: write " + credFile + ".state.tmp: no space left on device\n");
  EXPECT_EQ(r.Stdout, "");
  EXPECT_EQ(r.Status, 1);
  // The write failed before any request, so the server saw no enrollment.
  EXPECT_TRUE(server.requestsTo(enrollKey).empty());

  // With room, the same run enrolls once and keeps the token.
  r = run({"-no-update"});
  // Outside the namespace the folder is the real directory, so this run has room. It must enroll
  // exactly once and leave no .tmp file beside the credentials.
  EXPECT_EQ(r.Stdout, "Node registered successfully: node-7\n") << r.Stderr;
  EXPECT_EQ(server.requestsTo(enrollKey).size(), 1u);
  EXPECT_TRUE(isWholeCredentialFile(readFile(credFile))) << readFile(credFile);
  EXPECT_FALSE(exists(credFile + ".tmp"));
}

TEST_F(NodeRun, EnrollmentWithoutCodeSendsOnlyTheInventory) {
  server.answer(enrollKey, 200, R"({"node_id":"node-7"})");
  // Both an empty code and a blank code count as no code: the body starts with the inventory and
  // has no "code" key.
  for (const char* code : {"", "   "}) {
    runResult r = run({"-enrollment-code", code, "-no-update"});
    EXPECT_EQ(r.Status, 0) << r.Stderr;
  }
  auto reqs = server.requestsTo(enrollKey);
  // The answer has no token, so the first run leaves the node unenrolled and the second run
  // enrolls again.
  ASSERT_EQ(reqs.size(), 2u);  // an answer without token leaves the node unenrolled
  for (const auto& req : reqs) {
    EXPECT_EQ(req.Body.rfind(R"({"inventory":{"schema_version":1,)", 0), 0u) << req.Body;
    EXPECT_EQ(req.header("User-Agent"), "SarnikNode/dev");
    EXPECT_NE(req.Body.find(R"("tools":{"sarnik_node":"dev"})"), std::string::npos);
  }
}

TEST_F(NodeRun, TrailingSlashesAndPathPrefixOfTheServer) {
  // The answer is keyed on the full prefixed route. Only a request to "/collect/api/..." matches,
  // so the trailing slashes must be dropped and the prefix kept.
  server.answer("POST /collect/api/backend/worker-nodes/enroll", 200, R"({"node_id":"n","token":"t"})");
  runNode({"-server", server.url() + "/collect//", "-credential-file", credFile, "-no-autostart"},
          {{"PATH", dir.join("bin")}});
  EXPECT_EQ(server.requestsTo("POST /collect/api/backend/worker-nodes/enroll").size(), 1u);
  // The stored server is the normalised URL, with the slashes gone and the prefix kept.
  EXPECT_NE(readFile(credFile).find("\"server\": \"" + server.url() + "/collect\","), std::string::npos);
}

TEST_F(NodeRun, HeartbeatAndInventoryWhenDue) {
  // Zero intervals and zero last times make both the heartbeat and the inventory due.
  enrolled(0, 0, 0, 0);
  policy(R"({"uploads_enabled":true,"inventory_interval_minutes":0,"heartbeat_interval_minutes":0})");
  server.answer(heartbeatKey, 200, "");
  server.answer(inventoryKey, 204, "");
  server.answer(claimKey, 200, R"({"available":false})");
  const int64_t before = std::time(nullptr);
  runResult r = run();
  EXPECT_EQ(r.Stdout, "No metadata task available\nHeartbeat uploaded\nInventory uploaded\n");
  EXPECT_EQ(r.Status, 0) << r.Stderr;

  auto hb = server.requestsTo(heartbeatKey);
  ASSERT_EQ(hb.size(), 1u);
  // The heartbeat reports the same free-byte figure as the inventory, 2^63 + 1024.
  EXPECT_EQ(hb[0].Body, R"({"free_bytes":9223372036854776832,"status":"idle"})");
  EXPECT_EQ(hb[0].header("Authorization"), "Bearer tok-1");
  auto cfg = server.requestsTo(configKey);
  ASSERT_EQ(cfg.size(), 1u);
  // The policy request has no body, so it carries no Content-Type.
  EXPECT_FALSE(cfg[0].hasHeader("Content-Type"));
  // The collection slot claims between the policy and the heartbeat.
  auto order = server.requests();
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(order[0].Path, "/downloads/worker-node-update.json") << "the update check comes first";
  EXPECT_EQ(order[1].Path, "/api/backend/worker-nodes/config");
  EXPECT_EQ(order[2].Path, "/api/backend/worker-nodes/collection/claim");
  EXPECT_EQ(order[3].Path, "/api/backend/worker-nodes/heartbeat");
  EXPECT_EQ(order[4].Path, "/api/backend/worker-nodes/inventory");

  EXPECT_GE(storedNumber(readFile(credFile), "last_heartbeat_at"), before);
}

TEST_F(NodeRun, DueArithmetic) {
  struct row {
    // 5 minutes is 300 s. At 250 s the heartbeat is not yet due and at 300 s it is, so the
    // boundary counts as due. A last heartbeat 100 s in the future is not due. The inventory was
    // sent just now on a 60-minute interval, so it is never due here.
    int64_t hbAgo;  // seconds since the last heartbeat; interval 5 minutes
    bool due;
  };
  for (row c : {row{250, false}, row{300, true}, row{-100, false}}) {
    const int64_t now = std::time(nullptr);
    enrolled(60, 5, now, now - c.hbAgo);
    policy(R"({"uploads_enabled":true,"inventory_interval_minutes":60,"heartbeat_interval_minutes":5})");
    server.answer(heartbeatKey, 200, "{}");
    runResult r = run();
    // When nothing is due the run prints "Node is up to date" and sends no heartbeat.
    EXPECT_EQ(r.Stdout, c.due ? "Heartbeat uploaded\n" : "Node is up to date\n") << c.hbAgo;
    EXPECT_EQ(r.Status, 0);
  }
}

TEST_F(NodeRun, PolicyOutcomes) {
  struct row {
    int status;
    std::string body;
    std::string out, err;
    int exit;
  };
  // The rows show how the message is chosen. 403 means paused, with exit status 0. Otherwise a
  // string "detail" is used; the capitalised "Detail" in the 404 row is still read. A non-string
  // detail (422) or an HTML body (500) falls back to the status text. Newline, ESC and CR are
  // written as \x0a, \x1b and \x0d.
  const std::vector<row> rows = {
      {403, R"({"detail":"Node disabled"})", "Upload paused by administrator\n", "", 0},
      {401, R"({"detail":"Invalid token"})", "", "Sarnik node error: Sarnik API error (401): Invalid token\n", 1},
      {500, "<html><body>oops</body></html>", "",
       "Sarnik node error: Sarnik API error (500): 500 Internal Server Error\n", 1},
      {422, R"({"detail":[{"loc":"x"}]})", "",
       "Sarnik node error: Sarnik API error (422): 422 Unprocessable Entity\n", 1},
      {404, R"({"Detail":"gone"})", "", "Sarnik node error: Sarnik API error (404): gone\n", 1},
      // A detail that would split the message and reach the terminal stays on its one line.
      {401, R"({"detail":"x\nSarnik node error: \u001b[2Jfake\r"})", "",
       "Sarnik node error: Sarnik API error (401): x\\x0aSarnik node error: \\x1b[2Jfake\\x0d\n", 1},
  };
  for (const row& c : rows) {
    enrolled(60, 5, 0, 0);
    const std::string before = readFile(credFile);
    // The content type follows the body, so the HTML row is served as text/html.
    server.answer(configKey, c.status, c.body, c.body[0] == '<' ? "text/html" : "application/json");
    runResult r = run();
    EXPECT_EQ(r.Stdout, c.out) << c.status;
    EXPECT_EQ(r.Stderr, c.err) << c.status;
    EXPECT_EQ(r.Status, c.exit) << c.status;
    EXPECT_EQ(readFile(credFile), before) << "a failed policy fetch changes nothing";
  }
}

TEST_F(NodeRun, PausedNodeKeepsTheNewIntervals) {
  enrolled(60, 5, 0, 0);
  // This policy has no uploads_enabled, and the run answers it as a pause. The new intervals 7 and
  // 3 are still stored, while both times stay 0.
  policy(R"({"inventory_interval_minutes":7,"heartbeat_interval_minutes":3})");
  runResult r = run();
  EXPECT_EQ(r.Stdout, "Upload paused by administrator\n");
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(readFile(credFile), credentialText(server.url(), "tok-1", 7, 3, 0, 0));
  EXPECT_TRUE(server.requestsTo(heartbeatKey).empty());
}

TEST_F(NodeRun, FailedUploadSavesNoTimes) {
  struct row {
    int hbStatus, invStatus;
    std::string out, err;
    int exit;
  };
  // In the first row the heartbeat succeeds and the 403 inventory turns into a pause with exit
  // status 0. In the second the heartbeat's 500 ends the run with status 1 before any inventory.
  // In both rows no upload time is saved, even the first row's successful heartbeat.
  const std::vector<row> rows = {
      {200, 403, "No metadata task available\nHeartbeat uploaded\nUpload paused by administrator\n", "", 0},
      {500, 200, "No metadata task available\n", "Sarnik node error: Sarnik API error (500): boom\n", 1},
  };
  for (const row& c : rows) {
    enrolled(60, 5, 0, 0);
    policy(R"({"uploads_enabled":true,"inventory_interval_minutes":0,"heartbeat_interval_minutes":0})");
    server.answer(heartbeatKey, c.hbStatus, c.hbStatus == 200 ? "{}" : R"({"detail":"boom"})");
    server.answer(inventoryKey, c.invStatus, R"({"detail":"Node disabled"})");
    // An empty 200 answer to the claim is reported as no task available.
    server.answer(claimKey, 200, "");
    runResult r = run();
    EXPECT_EQ(r.Stdout, c.out);
    EXPECT_EQ(r.Stderr, c.err);
    EXPECT_EQ(r.Status, c.exit);
    // The intervals from the policy are kept; the upload times are not.
    EXPECT_EQ(readFile(credFile), credentialText(server.url(), "tok-1", 0, 0, 0, 0));
  }
}

TEST_F(NodeRun, BadCredentialFiles) {
  struct row {
    std::string name, content, errPrefix;
  };
  // Each row must fail before any request, with no output and the file left byte for byte as it
  // was.
  const std::vector<row> rows = {
      {"empty", "", "Sarnik node error: "},
      {"truncated", "{\n  \"server\": \"http://x\",\n  \"tok", "Sarnik node error: "},
      {"text for a number", R"({"token":"t","heartbeat_interval_minutes":"5"})",
       "Sarnik node error: json: cannot decode string into field credentials.heartbeat_interval_minutes of type "
       "int64"},
  };
  for (const row& c : rows) {
    dir.writeFile("config/sarnik/node.json", c.content, 0600);
    runResult r = run();
    EXPECT_EQ(r.Status, 1) << c.name;
    EXPECT_EQ(r.Stdout, "") << c.name;
    EXPECT_EQ(r.Stderr.rfind(c.errPrefix, 0), 0u) << c.name << ": " << r.Stderr;
    EXPECT_EQ(readFile(credFile), c.content) << c.name;
    EXPECT_TRUE(server.requests().empty()) << c.name;
  }
  tempDir other;
  ::mkdir(other.join("node.json").c_str(), 0700);
  // A directory standing at the credential path fails at the read. No HOME is needed, because the
  // path is given explicitly.
  runResult r = runNode({"-credential-file", other.join("node.json"), "-no-autostart"}, {});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Stderr, "Sarnik node error: read " + other.join("node.json") + ": is a directory\n");
}

TEST_F(NodeRun, HostileServerAnswers) {
  struct row {
    std::string name;
    int status;
    std::string body;
    std::string contentType;
  };
  // 300 << 10 = 307200 bytes of token, above the 262144 bytes of 256 KiB.
  const std::string huge = R"({"node_id":"n","token":")" + std::string(300 << 10, 'a') + R"("})";
  const std::vector<row> rows = {
      {"html", 200, "<html>hello</html>", "text/html"},
      {"cut off", 200, R"({"node_id":"n","tok)", "application/json"},
      {"over 256 KiB", 200, huge, "application/json"},
      {"wrong types", 200, R"({"node_id":5,"token":"t"})", "application/json"},
  };
  for (const row& c : rows) {
    server.answer(enrollKey, c.status, c.body, c.contentType);
    runResult r = run();
    EXPECT_EQ(r.Status, 1) << c.name;
    EXPECT_EQ(r.Stderr.rfind("Sarnik node error: ", 0), 0u) << c.name << ": " << r.Stderr;
    // No failed enrollment answer may create the credential file.
    EXPECT_FALSE(exists(credFile)) << c.name << ": nothing may be written";
  }
}

TEST(NodeCommandLine, VersionHelpAndBadOptions) {
  struct row {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string errStart;
  };
  // Flag errors exit with status 2 and print the usage to stderr; -h also prints the usage but
  // exits 0. errStart is compared as a prefix only. In the "stop" row the environment is empty, so
  // HOME is undefined for both the autostart step and the config path.
  const std::vector<row> rows = {
      {{"-version"}, 0, std::string(builtVersion) + "\n", ""},
      {{"-version", "-no-update"}, 0, std::string(builtVersion) + "\n", ""},
      {{"--version"}, 0, std::string(builtVersion) + "\n", ""},
      {{"-h"}, 0, "", "Usage of "},
      {{"-x"}, 2, "", "flag provided but not defined: -x\nUsage of "},
      {{"-no-update=yes", "-version"}, 2, "", "invalid boolean value \"yes\" for -no-update: parse error\nUsage of "},
      {{"-no-update=false", "-version"}, 0, std::string(builtVersion) + "\n", ""},
      // Parsing stops at "stop": -x is ignored and the autostart step is not switched off.
      {{"stop", "-x", "-no-autostart"}, 1, "",
       "Automatic startup setup skipped: $HOME is not defined\n"
       "Sarnik node error: neither $XDG_CONFIG_HOME nor $HOME are defined\n"},
  };
  for (const row& c : rows) {
    // An empty environment, so the rows see no HOME or XDG_CONFIG_HOME.
    runResult r = runNode(c.args, {});
    EXPECT_EQ(r.Status, c.status) << c.args[0];
    EXPECT_EQ(r.Stdout, c.out) << c.args[0];
    EXPECT_EQ(r.Stderr.rfind(c.errStart, 0), 0u) << c.args[0] << ": " << r.Stderr;
  }
}

TEST(NodeCommandLine, ServerWithoutScheme) {
  tempDir dir;
  runResult r = runNode({"-server", "localhost:1", "-credential-file", dir.join("n.json"), "-no-autostart"}, {});
  EXPECT_EQ(r.Status, 1);
  // The update check fails the same way, is reported, and the run goes on to enroll.
  EXPECT_EQ(r.Stderr,
            "Update check skipped: Get \"localhost:1/downloads/worker-node-update.json\": unsupported protocol "
            "scheme \"localhost\"\n"
            "Sarnik node error: Post \"localhost:1/api/backend/worker-nodes/enroll\": unsupported protocol scheme "
            "\"localhost\"\n");
}

TEST(NodeCommandLine, RelativeConfigHome) {
  // A relative XDG_CONFIG_HOME is refused even though HOME is set.
  runResult r = runNode({"-no-autostart"}, {{"XDG_CONFIG_HOME", "rel/dir"}, {"HOME", "/tmp"}});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Stderr, "Sarnik node error: path in $XDG_CONFIG_HOME is relative\n");
}

// Overlapping runs: one waits while another holds the file's write lock, many write at once, and
// a reader never sees anything but a whole file.
TEST_F(NodeRun, OverlappingRunsNeverTearTheFile) {
  enrolled(0, 0, 0, 0);
  policy(R"({"uploads_enabled":true,"inventory_interval_minutes":0,"heartbeat_interval_minutes":0})");
  server.answer(heartbeatKey, 200, "{}");
  server.answer(inventoryKey, 200, "{}");

  const std::string sample = credentialText(server.url(), "tok-1", 0, 0, 5, 6);
  // These checks show the checker accepts a whole file but rejects a half file and a 60-byte
  // prefix glued before a whole one, so torn reads would be counted.
  ASSERT_TRUE(isWholeCredentialFile(sample));
  ASSERT_FALSE(isWholeCredentialFile(sample.substr(0, sample.size() / 2)));
  ASSERT_FALSE(isWholeCredentialFile(sample.substr(0, 60) + sample));

  // The test holds the exclusive flock on the ".lock" file itself, so every run blocks at its
  // first write of the credentials.
  int lockFd = ::open((credFile + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(lockFd, 0);
  ASSERT_EQ(::flock(lockFd, LOCK_EX), 0);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  // The reader loops until done, counting every read and every read that is not a whole file.
  std::thread reader([&] {
    while (!done) {
      reads++;
      if (!isWholeCredentialFile(readFile(credFile))) torn++;
    }
  });
  std::vector<std::thread> runs;
  std::vector<runResult> results(6);
  // Each thread writes only its own results[i], so the threads share no slot.
  for (size_t i = 0; i < results.size(); i++) runs.emplace_back([&, i] { results[i] = run(); });
  // Wait until every run has fetched its policy: the next step is the first write, which the
  // lock holds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Poll every 10 ms, for at most 30 s, until all six runs have fetched their policy.
  while (server.requestsTo(configKey).size() < results.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server.requestsTo(configKey).size(), results.size()) << "runs never reached their first write";
  // A run started only now, on a credential file of its own, goes from policy through its write
  // to its heartbeat: once it has ended, every waiting run would have sent its heartbeat too,
  // had its write not waited for the lock.
  tempDir other;
  // The control run has its own file and token on the same server. Heartbeats are told apart by
  // their bearer token.
  other.writeFile("node.json", credentialText(server.url(), "tok-other", 0, 0, 0, 0), 0600);
  const runResult control = runNode({"-server", server.url(), "-credential-file", other.join("node.json"),
                                     "-no-autostart", "-label", "lab"},
                                    {{"HOME", dir.path()}, {"PATH", dir.join("bin")}});
  EXPECT_EQ(control.Stdout, "Heartbeat uploaded\nInventory uploaded\n") << control.Stderr;
  const auto heartbeatsOf = [&](const std::string& token) {
    size_t n = 0;
    for (const auto& r : server.requestsTo(heartbeatKey)) n += r.header("Authorization") == "Bearer " + token;
    return n;
  };
  EXPECT_EQ(heartbeatsOf("tok-other"), 1u);
  // While the lock is held, no heartbeat for tok-1 may have arrived.
  EXPECT_EQ(heartbeatsOf("tok-1"), 0u) << "a run wrote while another held the lock";
  ::flock(lockFd, LOCK_UN);
  ::close(lockFd);
  // The lock is released above, so the runs can finish. Only after they are joined is the reader
  // stopped, so it watches every write.
  for (auto& t : runs) t.join();
  done = true;
  reader.join();
  for (const auto& r : results) {
    EXPECT_EQ(r.Status, 0) << r.Stderr;
    EXPECT_EQ(r.Stdout, "Heartbeat uploaded\nInventory uploaded\n");
  }
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  // Once released, each of the six runs sends its heartbeat, and none leaves a .tmp file behind.
  EXPECT_EQ(heartbeatsOf("tok-1"), results.size());
  EXPECT_FALSE(exists(credFile + ".tmp"));
}

}  // namespace
