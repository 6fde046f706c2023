// Self-update of the built node: a copy of the binary in a scratch folder, run against a loopback
// server that offers a newer release, replaces itself for real.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "apps/worker-node/server/testing/fake_server.h"
#include "apps/worker-node/update/update.h"
#include "platform/digest/digest.h"
#include "platform/signature/testing/sign.h"
#include "tests/node_support/node_process.h"
#include "tests/node_support/run_node.h"
#include "tests/support/file_helpers.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/umask_scope.h"

namespace {

using sarnik::server::testing::enrollKey;
using sarnik::server::testing::fakeServer;
using sarnik::support::testing::builtVersion;
using sarnik::support::testing::exists;
using sarnik::support::testing::fileMode;
using sarnik::support::testing::isDynamicExecutable;
using sarnik::support::testing::nodeBinary;
using sarnik::support::testing::nodeProcess;
using sarnik::support::testing::readFile;
using sarnik::support::testing::runProgram;
using sarnik::support::testing::runResult;
using sarnik::support::testing::tempDir;
using sarnik::support::testing::umaskScope;

// Requests are keyed by method and path together, in the form that server.answer and
// server.requestsTo take, so one string both sets the manifest answer and finds the manifest
// requests afterwards.
constexpr const char* manifestKey = "GET /downloads/worker-node-update.json";
constexpr const char* releaseKey = "GET /downloads/sarnik-node-next";
// A version above the built one, whatever that is: one more part.
const std::string newer = std::string(builtVersion) + ".1";
// This is the exact stdout of a run that installed the release that offer() serves. It is built
// from newer, so it only matches runs whose manifest names newer with no blanks or "v" around it.
const std::string installedLine = "Sarnik Node " + newer + " installed; it will be used on the next run.\n";

// A release as a script, so that what the next start runs is plain to see. It answers -version
// with `version`, as the start check before the installation asks.
std::string releaseScript(const std::string& version) {
  // Called with -version, the script prints the given version and exits 0. Called any other way,
  // it echoes "new release" and its arguments. For example, running it with "-server x" prints
  // "new release -server x".
  return "#!/bin/sh\nif [ \"$1\" = -version ]; then echo " + version + "; exit 0; fi\necho \"new release $*\"\n";
}
// This is built once from newer. offer() and several tests take its digest with sha256Hex, so the
// digest in a manifest always matches these exact bytes.
const std::string release = releaseScript(newer);

// The values are pasted into the JSON text as they are, with no escaping. The windows/amd64 target
// is always present with dummy values, so the node has to pick the linux/amd64 entry. For example,
// ("1.2.1", "f", "ab") gives
// {"version":"1.2.1","targets":{"windows/amd64":{...},"linux/amd64":{"file":"f","sha256":"ab"}}}.
std::string manifest(const std::string& version, const std::string& file, const std::string& sha) {
  return R"({"version":")" + version + R"(","targets":{"windows/amd64":{"file":"x.exe","sha256":"00"},)" +
         R"("linux/amd64":{"file":")" + file + R"(","sha256":")" + sha + R"("}}})";
}

// Every file in a folder with its bytes, links as "-> target".
std::map<std::string, std::string> listing(const std::string& dir) {
  // The result is keyed by file name. Comparing two listings therefore catches an added or removed
  // file, changed bytes or a link that points elsewhere.
  std::map<std::string, std::string> out;
  // The iterator is not recursive, so only the folder's own entries are listed.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    // is_symlink is checked before reading, so a link is recorded by its target and is not
    // followed into the file it names.
    out[e.path().filename()] = e.is_symlink() ? "-> " + std::filesystem::read_symlink(e.path()).string()
                                              : readFile(e.path());
  }
  return out;
}

// Each test gets a fresh scratch folder and a fresh fake server. SetUp copies the built node to
// app/sarnik-node with mode 0755 and answers enrollment, so any run that does not update registers
// as node-1.
class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    // The built binary's bytes are kept so that later checks can compare both the executable and
    // its .previous backup against them.
    original = readFile(nodeBinary());
    // A fatal failure here stops SetUp, and the test body is then not run at all.
    ASSERT_FALSE(original.empty());
    // writeFile returns the full path, which becomes exe. Tests that rebuild app/ overwrite exe
    // the same way.
    exe = dir.writeFile("app/sarnik-node", original, 0755);
    // Only enrollment is answered here. The manifest and release answers are left to offer() or to
    // each test.
    server.answer(enrollKey, 200, R"({"node_id":"node-1","token":"tok"})");
  }

  void offer() {
    // The manifest names the release's own digest, so the download passes the checksum check.
    server.answer(manifestKey, 200, manifest(newer, "sarnik-node-next", sarnik::digest::sha256Hex(release)));
    server.answer(releaseKey, 200, release, "application/octet-stream");
  }

  // Rows that run several times pass a distinct credentials name, so each run has its own
  // credential file. PATH points at a folder that does not exist, so nothing can be found by name,
  // and HOME is kept inside the scratch folder.
  runResult run(const std::string& program, const std::string& credentials = "node.json") {
    // The server URL gets a trailing slash here, while other tests pass it bare. Both forms must
    // reach the same routes.
    return runProgram(program,
                      {"-server", server.url() + "/", "-credential-file", dir.join("state/" + credentials),
                       "-no-autostart"},
                      {{"HOME", dir.join("home")}, {"PATH", "/nonexistent-sarnik-test-path"}});
  }

  // The scratch folder; the paths of every file that the tests write and compare lie inside it.
  tempDir dir;
  fakeServer server;
  // original holds the built binary's bytes. exe holds the current path of the copy under test.
  std::string original, exe;
};

TEST_F(SelfUpdate, InstallsTheReleaseAndTheNextStartRunsIt) {
  // The release takes the replaced executable's mode, whatever the umask.
  struct row {
    mode_t umask;
    mode_t mode;
  };
  // The three cases show that the mode comes from the file, not the umask. Under umask 077 a file
  // newly created with 0777 would get 0700, yet 0755 is expected. The 0700 file must keep 0700
  // even under umask 022.
  for (row c : {row{022, 0755}, row{077, 0755}, row{022, 0700}}) {
    // Both values are printed in octal, so a failure names them the way the rows write them.
    SCOPED_TRACE(testing::Message() << std::oct << "umask " << c.umask << " mode " << c.mode);
    // app/ is removed first, so a .previous, .lock or .update left by the row before cannot affect
    // this row.
    std::filesystem::remove_all(dir.join("app"));
    exe = dir.writeFile("app/sarnik-node", original, c.mode);
    // The count is taken before the run, so the check below only sees this row's enrollments.
    const size_t enrollsBefore = server.requestsTo(enrollKey).size();
    // The message names the version as the manifest wrote it, blanks and "v" included.
    server.answer(manifestKey, 200, manifest(" v" + newer, "sarnik-node-next", sarnik::digest::sha256Hex(release)));
    // The release body is served as application/octet-stream.
    server.answer(releaseKey, 200, release, "application/octet-stream");

    runResult r;
    {
      // The child process inherits the umask. The scope restores the old umask right after the
      // run, so the test's own later file writes are not affected.
      umaskScope mask(c.umask);
      // The run happens inside the scope, so the node inherits the row's umask.
      r = run(exe);
    }
    // There are two blanks here: one from the message and one leading the version. The version "
    // v…" is printed exactly as the manifest wrote it.
    EXPECT_EQ(r.Stdout, "Sarnik Node  v" + newer + " installed; it will be used on the next run.\n");
    EXPECT_EQ(r.Stderr, "");
    EXPECT_EQ(r.Status, 0);
    // No new enrollment request arrived, which shows the run ended right after installing.
    EXPECT_EQ(server.requestsTo(enrollKey).size(), enrollsBefore) << "an installed update ends the run";
    // The release is shorter than 200 bytes, so this equality only holds if the whole file is the
    // release. Cutting at 200 keeps a failure from printing the whole binary.
    EXPECT_EQ(readFile(exe).substr(0, 200), release);
    // The installed file must have the row's mode.
    EXPECT_EQ(fileMode(exe), c.mode);
    // EXPECT_TRUE on == is used instead of EXPECT_EQ, so a failure does not dump the binary into
    // the log.
    EXPECT_TRUE(readFile(exe + ".previous") == original) << "the original release is the previous executable";
    // No .update file is left beside the executable.
    EXPECT_FALSE(exists(exe + ".update"));

    // With an empty environment, the replaced file now runs the script, which echoes its
    // arguments.
    runResult next = runProgram(exe, {"-server", "x"}, {});
    // The echo proves the new file is the one that ran.
    EXPECT_EQ(next.Stdout, "new release -server x\n");
  }

  // These checks run after the loop. They look at the first request of each kind, which came from
  // the first row.
  auto manifests = server.requestsTo(manifestKey);
  ASSERT_FALSE(manifests.empty());
  // The manifest is fetched without credentials. It is fetched before any enrollment, as the
  // unchanged enroll count above shows.
  EXPECT_FALSE(manifests[0].hasHeader("Authorization"));
  // The manifest request carries the built version in a header.
  EXPECT_EQ(manifests[0].header("X-Sarnik-Node-Version"), builtVersion);
  auto downloads = server.requestsTo(releaseKey);
  ASSERT_FALSE(downloads.empty());
  // The download is identified only by its User-Agent, which also carries the built version.
  EXPECT_EQ(downloads[0].header("User-Agent"), std::string("SarnikNode/") + builtVersion);
  // Unlike the manifest request, the download does not send the version header.
  EXPECT_FALSE(downloads[0].hasHeader("X-Sarnik-Node-Version"));
}

TEST_F(SelfUpdate, StartedThroughALinkTheTargetIsReplaced) {
  offer();
  // The link lives in bin/, a different folder from the executable in app/.
  const std::string link = dir.join("bin/sarnik-node");
  std::filesystem::create_directories(dir.join("bin"));
  // The link target is the absolute path exe, so read_symlink below must return exe unchanged.
  ASSERT_EQ(::symlink(exe.c_str(), link.c_str()), 0);
  // The node is started through the link, not through the executable's own path.
  runResult r = run(link);
  EXPECT_EQ(r.Stdout, installedLine);
  EXPECT_EQ(r.Status, 0) << r.Stderr;
  // The link itself stays a link, which means the node resolved it and replaced the target file.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  // The link still points at exactly the same path as before.
  EXPECT_EQ(std::filesystem::read_symlink(link), exe);
  // The file behind the link is now the release.
  EXPECT_EQ(readFile(exe).substr(0, 200), release);
  // The backup sits beside the target, holding the original binary.
  EXPECT_TRUE(readFile(exe + ".previous") == original) << "the original release is the previous executable";
  // The link is the only entry in bin/, so no .update, .previous or .lock file was created next to
  // the link.
  EXPECT_EQ(listing(dir.join("bin")).size(), 1u);
}

TEST_F(SelfUpdate, LeftoversOfEarlierAttempts) {
  offer();
  struct row {
    mode_t leftover;
    mode_t want;
  };
  // A leftover's permissions are not carried on: the release takes the replaced executable's.
  for (row c : {row{0700, 0755}, row{0644, 0755}, row{0666, 0755}}) {
    // The trace names the row by the leftover's octal mode.
    SCOPED_TRACE(testing::Message() << std::oct << c.leftover);
    // app/ is rebuilt for every row, so each row starts from its own leftovers only.
    std::filesystem::remove_all(dir.join("app"));
    exe = dir.writeFile("app/sarnik-node", original, 0755);
    // The stale update file is 100000 bytes, far longer than the release. If it were written over
    // without truncation, its tail would stay, and the exact-length comparison of
    // readFile(exe).substr(0, 200) would fail.
    dir.writeFile("app/sarnik-node.update", std::string(100000, 'u'), c.leftover);
    // A stale backup with other bytes is put in place. It must be replaced by the binary that was
    // actually running.
    dir.writeFile("app/sarnik-node.previous", "a release of long ago", 0755);
    // The run goes through the normal fixture arguments.
    runResult r = run(exe);
    // The install message appears despite the leftovers.
    EXPECT_EQ(r.Stdout, installedLine);
    EXPECT_EQ(r.Status, 0) << r.Stderr;
    EXPECT_EQ(readFile(exe).substr(0, 200), release);
    // The installed file's mode must be 0755 in every row, never the leftover's mode.
    EXPECT_EQ(fileMode(exe), c.want);
    EXPECT_TRUE(readFile(exe + ".previous") == original) << "the original release is the previous executable";
  }
}

// Started as the program interpreter's argument, the node cannot tell its own file and would
// find it replaced on every run; it says so once an update is offered.
TEST_F(SelfUpdate, StartedThroughTheProgramInterpreterSaysWhy) {
  // The x86-64 loader can only start a dynamically linked file, so a static build skips the test.
  if (!isDynamicExecutable(nodeBinary())) {
    GTEST_SKIP() << nodeBinary() << " is linked statically: no program interpreter can start it";
  }
  // This is the fixed path of the x86-64 dynamic loader. The test skips where that file cannot be
  // run.
  const std::string interpreter = "/lib64/ld-linux-x86-64.so.2";
  // access with X_OK tests whether the loader can be run by this process.
  if (::access(interpreter.c_str(), X_OK) != 0) GTEST_SKIP() << interpreter << " is missing";
  offer();
  // The loader is the program and exe is only its first argument. The process's own executable is
  // therefore the loader, not the node.
  runResult r = runProgram(interpreter,
                           {exe, "-server", server.url() + "/", "-credential-file", dir.join("state/node.json"),
                            "-no-autostart"},
                           {{"HOME", dir.join("home")}, {"PATH", "/nonexistent-sarnik-test-path"}});
  // The message names the loader by its resolved path, and canonical resolves it the same way when
  // /lib64 holds a link.
  EXPECT_EQ(r.Stderr, "Update check skipped: started through the program interpreter " +
                          std::filesystem::canonical(interpreter).string() + "; start " + exe +
                          " itself to let it update\n");
  // Registration still happens, because the skipped check does not end the run.
  EXPECT_EQ(r.Stdout, "Node registered successfully: node-1\n");
  EXPECT_EQ(r.Status, 0);
  // The executable is untouched.
  EXPECT_TRUE(readFile(exe) == original);
  // The update check stopped before any download.
  EXPECT_EQ(server.requestsTo(releaseKey).size(), 0u);
}

TEST_F(SelfUpdate, BackupRenameThatFails) {
  // A manifest and release are offered so the check reaches the backup step.
  offer();
  // A folder where the previous executable goes can be neither removed nor replaced by a file.
  dir.writeFile("app/sarnik-node.previous/keep", "x");
  // A normal run of the copy is made against the blocking folder.
  runResult r = run(exe);
  // The error shows that the backup is attempted as a hard link from exe to .previous, and that
  // link fails because the name is taken by the folder.
  EXPECT_EQ(r.Stderr, "Update check skipped: backup current executable: link " + exe + " " + exe +
                          ".previous: file exists\n");
  // The failed check does not stop registration.
  EXPECT_EQ(r.Stdout, "Node registered successfully: node-1\n") << "the run goes on";
  EXPECT_EQ(r.Status, 0);
  // The executable still holds the original bytes.
  EXPECT_TRUE(readFile(exe) == original) << "the executable is unchanged";
  // No .update file is left behind after the refused backup.
  EXPECT_FALSE(exists(exe + ".update"));
}

TEST_F(SelfUpdate, FolderThatIsNotWritable) {
  // Both root, to chown files, and setpriv, to drop to uid 65534, are needed. Without either, the
  // test skips.
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv to run the node as an unprivileged user";
  }
  offer();
  // The node runs as nobody from a folder of root's; its state lives where nobody may write.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  std::filesystem::create_directories(dir.join("state"));
  // Only state/ is handed to uid and gid 65534, so the credential file can be written while app/
  // stays off limits.
  ASSERT_EQ(::chown(dir.join("state").c_str(), 65534, 65534), 0);
  // The listing is taken before the run, to be compared with the one after it.
  const auto before = listing(dir.join("app"));
  // The node is started as uid and gid 65534 with no supplementary groups.
  runResult r = runProgram("/usr/bin/setpriv",
                           {"--reuid=65534", "--regid=65534", "--clear-groups", exe, "-server", server.url(),
                            "-credential-file", dir.join("state/node.json"), "-no-autostart"},
                           {{"HOME", dir.join("state")}, {"PATH", "/nonexistent-sarnik-test-path"}});
  // Creating the lock file beside the executable fails, and that failure ends the check.
  EXPECT_EQ(r.Stderr, "Update check skipped: lock " + exe + ".lock: permission denied\n");
  // Registration still succeeds.
  EXPECT_EQ(r.Stdout, "Node registered successfully: node-1\n");
  EXPECT_EQ(r.Status, 0);
  // Nothing in app/ was created, removed or changed.
  EXPECT_TRUE(listing(dir.join("app")) == before) << "the folder is unchanged";
  // Nothing was downloaded, because the executable could not be replaced.
  EXPECT_EQ(server.requestsTo(releaseKey).size(), 0u) << "nothing is downloaded that cannot be written";
}

// A lock file that cannot be opened ends the check before the download: two runs that went on
// without it could install an empty executable.
TEST_F(SelfUpdate, LockThatCannotBeHadEndsTheCheckBeforeTheDownload) {
  offer();
  // A folder takes the lock file's name, so opening it as a file fails with "is a directory".
  std::filesystem::create_directories(exe + ".lock");
  // The run goes ahead against that folder.
  runResult r = run(exe);
  // The error names the lock path and the reason.
  EXPECT_EQ(r.Stderr, "Update check skipped: lock " + exe + ".lock: is a directory\n");
  EXPECT_EQ(r.Stdout, "Node registered successfully: node-1\n");
  EXPECT_EQ(r.Status, 0);
  EXPECT_TRUE(readFile(exe) == original) << "the executable is unchanged";
  // The check ended before the download.
  EXPECT_EQ(server.requestsTo(releaseKey).size(), 0u);
  // The directory_iterator is counted against an end iterator, so every entry in app/ is counted,
  // including the lock folder.
  const auto left = std::distance(std::filesystem::directory_iterator(dir.join("app")), {});
  // Only the executable and the folder at the lock's name remain.
  EXPECT_EQ(left, 2) << "the executable and the folder at the lock's name";
}

// The node runs as nobody among leftovers of another user (root, by sudo, or anyone in a shared
// sticky folder): what it may replace is replaced and the update goes through at once; what it
// cannot ends the check before the download, saying what is in the way.
TEST_F(SelfUpdate, LeftoversOfAnotherUser) {
  // Root and setpriv are needed to make root's leftovers and then run as uid 65534.
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv to run the node as an unprivileged user";
  }
  offer();
  // The scratch folder gets mode 0755, so the unprivileged user can reach app/.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  std::filesystem::create_directories(dir.join("state"));
  // Only state/ is given to uid and gid 65534, for its credential files.
  ASSERT_EQ(::chown(dir.join("state").c_str(), 65534, 65534), 0);
  struct row {
    std::string name;
    mode_t folderMode;           // the folder is nobody's, or root's and sticky (01777)
    std::string leftover;        // a file of root's beside the executable
    mode_t leftoverMode;
    std::string error;           // "" : installed
  };
  // The expected error messages are built from this path.
  const std::string app = dir.join("app"), node = app + "/sarnik-node";
  // In a folder the user owns, write permission lets it remove or rename root's files, so every
  // such row installs. In a sticky 01777 folder only a file's owner may remove it, so each such
  // row fails with "operation not permitted" at the step that meets the leftover.
  const std::vector<row> rows = {
      {"root's lock in the user's folder", 0700, ".lock", 0600, ""},
      {"root's open lock in the user's folder", 0700, ".lock", 0644, ""},
      {"root's backup in the user's folder", 0700, ".previous", 0644, ""},
      {"root's lock in a sticky folder", 01777, ".lock", 0644,
       "lock " + node + ".lock: owned by user 0 and cannot be replaced (operation not permitted)"},
      {"root's update file in a sticky folder", 01777, ".update", 0644,
       "write update: remove leftover " + node + ".update: operation not permitted"},
      {"root's backup in a sticky folder", 01777, ".previous", 0644,
       "backup current executable: remove " + node + ".previous: operation not permitted"},
  };
  // n gives each row its own credential file, named node-0.json, node-1.json and so on.
  int n = 0;
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    // Each row rebuilds app/ from nothing.
    std::filesystem::remove_all(app);
    exe = dir.writeFile("app/sarnik-node", original, 0755);
    // The executable belongs to the unprivileged user in every row.
    ASSERT_EQ(::chown(exe.c_str(), 65534, 65534), 0);
    // Only the rows that model the user's own folder hand app/ to uid 65534. Sticky rows keep it
    // root's.
    if (c.folderMode == 0700) {
      ASSERT_EQ(::chown(app.c_str(), 65534, 65534), 0);
    }
    // The mode is set after the chown, so the folder ends with exactly the row's mode.
    ASSERT_EQ(::chmod(app.c_str(), c.folderMode), 0);
    // The leftover is written by root, so it is owned by uid 0.
    const std::string leftover = dir.writeFile("app/sarnik-node" + c.leftover, "root's", c.leftoverMode);
    // Root holds the lock file it left open to others, as another user could.
    const int held = c.leftoverMode == 0644 && c.leftover == ".lock" ? ::open(leftover.c_str(), O_RDONLY) : -1;
    if (held >= 0) {
      // The shared lock is held for the whole node run.
      ASSERT_EQ(::flock(held, LOCK_SH), 0);
    }
    // The download count is taken before the run, so each row only counts its own downloads.
    const size_t downloadsBefore = server.requestsTo(releaseKey).size();
    // The clock starts before the run, to measure how long the node took.
    const auto start = std::chrono::steady_clock::now();
    runResult r = runProgram("/usr/bin/setpriv",
                             {"--reuid=65534", "--regid=65534", "--clear-groups", exe, "-server", server.url(),
                              "-credential-file", dir.join("state/node-" + std::to_string(n++) + ".json"),
                              "-no-autostart"},
                             {{"HOME", dir.join("state")}, {"PATH", "/nonexistent-sarnik-test-path"}});
    const auto took = std::chrono::steady_clock::now() - start;
    // Closing the descriptor releases root's flock. This happens after the run, so the lock was
    // held throughout.
    if (held >= 0) ::close(held);
    EXPECT_EQ(r.Status, 0);
    // The run finished in under 5 seconds.
    EXPECT_LT(took, std::chrono::seconds(5)) << "no lock is waited for";
    // An empty error means the row must install.
    if (c.error.empty()) {
      EXPECT_EQ(r.Stdout, installedLine);
      EXPECT_EQ(r.Stderr, "");
      EXPECT_EQ(readFile(exe).substr(0, 200), release);
      // lstat is used, so a link at the lock's name would be seen as a link and not followed.
      struct stat lock {};
      ASSERT_EQ(::lstat((exe + ".lock").c_str(), &lock), 0);
      // Whatever root left at the lock's name has been replaced by a file that the user owns.
      EXPECT_EQ(lock.st_uid, 65534u) << "the lock file is the user's own";
      // The lock file's permission bits are 0600, whatever mode root's leftover had.
      EXPECT_EQ(lock.st_mode & 0777, 0600u);
    } else {
      // The error comes after the fixed prefix and ends with a newline.
      EXPECT_EQ(r.Stderr, "Update check skipped: " + c.error + "\n");
      EXPECT_EQ(r.Stdout, "Node registered successfully: node-1\n");
      EXPECT_TRUE(readFile(exe) == original) << "the executable is unchanged";
      // Root's leftover still holds its bytes, so the node did not overwrite it.
      EXPECT_EQ(readFile(leftover), "root's");
      // A refused row adds no download.
      EXPECT_EQ(server.requestsTo(releaseKey).size(), downloadsBefore) << "nothing is downloaded";
    }
  }
}

TEST_F(SelfUpdate, BadAnswersEndTheCheckAndTheRunGoesOn) {
  // The digest is computed once and shared by every row that names it.
  const std::string sha = sarnik::digest::sha256Hex(release);
  const std::string built = builtVersion;
  struct row {
    std::string name;
    int status;
    std::string manifest;
    std::string releaseBody;
    int releaseStatus;
    std::string error;  // "" : no update, silently
  };
  // The first six rows end silently: the same version, the same with a ".0-beta" suffix, an older
  // version, a "-rc1" release candidate, no linux/amd64 target, or an empty body. Every other row
  // names the error the node prints.
  const std::vector<row> rows = {
      {"same version", 200, manifest(built, "sarnik-node-next", sha), release, 200, ""},
      {"same with a zero part", 200, manifest(built + ".0-beta", "sarnik-node-next", sha), release, 200, ""},
      {"older version", 200, manifest("0.1", "sarnik-node-next", sha), release, 200, ""},
      {"release candidate", 200, manifest(built + ".2-rc1", "sarnik-node-next", sha), release, 200, ""},
      {"no target", 200, R"({"version":"999","targets":{"linux/arm64":{"file":"a","sha256":"b"}}})", release, 200,
       ""},
      {"empty answer", 200, "", release, 200, ""},
      {"no manifest", 404, R"({"detail":"Not Found"})", release, 200, "Sarnik API error (404): Not Found"},
      {"over 256 KiB", 200, manifest(newer, "sarnik-node-next", sha + std::string(300 << 10, ' ')), release,
       200, "json: unexpected end of JSON input"},
      {"wrong member types", 200, R"({"version":1.92,"targets":{"linux/amd64":{"file":"a","sha256":"b"}}})",
       release, 200, "json: cannot decode number 1.92 into field updateManifest.version of type string"},
      {"targets not an object", 200, R"({"version":"1.9.2","targets":["linux/amd64"]})", release, 200,
       "json: cannot decode array into field updateManifest.targets of type object"},
      {"directory part", 200, manifest(newer, "sub/sarnik-node-next", sha), release, 200,
       "update manifest contains an invalid file name"},
      {"leading slash", 200, manifest(newer, "/sarnik-node-next", sha), release, 200,
       "update manifest contains an invalid file name"},
      {"empty file name", 200, manifest(newer, "", sha), release, 200,
       "update manifest contains an invalid file name"},
      {"digest with prefix", 200, manifest(newer, "sarnik-node-next", "sha256:" + sha), release, 200,
       "update checksum verification failed"},
      {"digest with a blank", 200, manifest(newer, "sarnik-node-next", sha + " "), release, 200,
       "update checksum verification failed"},
      {"release that does not match", 200, manifest(newer, "sarnik-node-next", sha), release + "tampered", 200,
       "update checksum verification failed"},
      {"release missing", 200, manifest(newer, "sarnik-node-next", sha), "gone", 404,
       "update download returned 404 Not Found"},
  };
  // The lock file is the one thing a check that reaches the download may leave.
  dir.writeFile("app/sarnik-node.lock", "", 0600);
  // The baseline is taken after the lock file exists. A row that reaches the download and leaves
  // only the lock therefore still compares equal.
  const auto before = listing(dir.join("app"));
  int n = 0;
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    // Both answers are replaced for each row, so no row sees another row's manifest or release.
    server.answer(manifestKey, c.status, c.manifest);
    server.answer(releaseKey, c.releaseStatus, c.releaseBody, "application/octet-stream");
    // Each row gets a distinct credential file.
    runResult r = run(exe, "node-" + std::to_string(n++) + ".json");
    if (c.error.empty()) {
      // A row with no error must print nothing to stderr.
      EXPECT_EQ(r.Stderr, "");
    } else {
      EXPECT_EQ(r.Stderr, "Update check skipped: " + c.error + "\n");
    }
    // Registration succeeds in every row.
    EXPECT_EQ(r.Stdout, "Node registered successfully: node-1\n");
    // The exit status is 0 in every row.
    EXPECT_EQ(r.Status, 0);
    // After every row, app/ must match the baseline exactly.
    EXPECT_TRUE(listing(dir.join("app")) == before) << "the folder is unchanged";
  }
}

// Releases that must not be installed because they do not start, or name a lower version than
// their manifest: refused after the download, the old executable still starts, nothing is left
// beside it but the lock file, and the run goes on.
TEST_F(SelfUpdate, ReleaseThatDoesNotStartIsRefused) {
  // The manifest names a version one minor step up, with a higher last part: 1.9.1 against 1.10.0.
  std::vector<int64_t> parts;
  // The built version is split at the dots into numbers. For example, "1.9.1" becomes [1, 9, 1].
  for (std::string_view rest = builtVersion; !rest.empty();) {
    const size_t dot = rest.find('.');
    // With no dot left, substr(0, npos) takes the rest of the string as the last part.
    parts.push_back(std::stoll(std::string(rest.substr(0, dot))));
    // After the last part, rest becomes empty and the loop ends.
    rest = dot == std::string_view::npos ? "" : rest.substr(dot + 1);
  }
  // Short versions are padded with zeros. For example, "2" becomes [2, 0, 0].
  parts.resize(3, 0);
  const std::string major = std::to_string(parts[0]);
  // The manifest version raises the second part and zeroes the third, so 1.9.1 gives 1.10.0.
  const std::string manifestVersion = major + "." + std::to_string(parts[1] + 1) + ".0";
  // This keeps the second part and adds 4 to the third, so 1.9.1 gives 1.9.5. That is newer than
  // the built 1.9.1 but lower than 1.10.0, which only a numeric part-by-part comparison reveals.
  const std::string lowerByNumber = major + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2] + 4);
  struct row {
    std::string name, body, error;  // error "" : installed
  };
  // A body that cannot be run fails at exec, and the error names the update file through the
  // {update} placeholder. A script that exits 1, reports a lower version or sleeps is also
  // refused. Only a script that reports the manifest's version is installed.
  const std::vector<row> rows = {
      {"html page", "<html><body>502 Bad Gateway</body></html>\n", "update does not start: fork/exec {update}: exec format error"},
      {"empty file", "", "update does not start: fork/exec {update}: exec format error"},
      {"zeros", std::string(65536, '\0'), "update does not start: fork/exec {update}: exec format error"},
      {"exit 1", "#!/bin/sh\necho " + manifestVersion + "\nexit 1\n", "update does not start: exit status 1"},
      {"lower version", releaseScript(lowerByNumber),
       "update reports version " + lowerByNumber + ", lower than  v" + manifestVersion + " "},
      {"never answers", "#!/bin/sh\n/bin/sleep 60\n", "update does not start: still running after 10 s"},
      {"same version", releaseScript(manifestVersion), ""},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    // app/ is rebuilt, so the rows are independent.
    std::filesystem::remove_all(dir.join("app"));
    exe = dir.writeFile("app/sarnik-node", original, 0755);
    // The manifest version has a leading " v" and a trailing blank. The script still reports the
    // bare version, and the comparison must accept it.
    server.answer(manifestKey, 200, manifest(" v" + manifestVersion + " ", "sarnik-node-next", sarnik::digest::sha256Hex(c.body)));
    // Each row's body is served with its own digest, so every body passes the checksum check and
    // reaches the start check.
    server.answer(releaseKey, 200, c.body, "application/octet-stream");
    const auto start = std::chrono::steady_clock::now();
    runResult r = run(exe, c.name + ".json");
    // The whole run, including a 10 second time-out, stays under 15 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_EQ(r.Status, 0);
    if (c.error.empty()) {
      EXPECT_EQ(r.Stdout, "Sarnik Node  v" + manifestVersion + "  installed; it will be used on the next run.\n");
      // The full file is compared, since every installing body here is short.
      EXPECT_EQ(readFile(exe), c.body);
      // An installing row needs none of the refusal checks below.
      continue;
    }
    std::string error = c.error;
    // 8 is the length of "{update}". The placeholder becomes the path of the downloaded file, exe
    // + ".update", which is what the node tried to run.
    if (const size_t at = error.find("{update}"); at != std::string::npos) error.replace(at, 8, exe + ".update");
    // The refusal appears after the fixed prefix.
    EXPECT_EQ(r.Stderr, "Update check skipped: " + error + "\n");
    EXPECT_EQ(r.Stdout, "Node registered successfully: node-1\n") << "the run goes on";
    EXPECT_TRUE(readFile(exe) == original) << "the executable is unchanged";
    // The old executable still starts and reports the built version.
    EXPECT_EQ(runProgram(exe, {"-version"}, {}).Stdout, std::string(builtVersion) + "\n");
    const auto left = listing(dir.join("app"));
    // The refused download was removed, leaving only the executable and its lock file.
    EXPECT_EQ(left.size(), 2u) << "the executable and its lock file";
    // The second entry must be the lock file.
    EXPECT_EQ(left.count("sarnik-node.lock"), 1u);
  }
}

// A release whose "-version" leaves `leave` running, then ends as `end` says.
std::string releaseLeaving(const std::string& leave, const std::string& end) {
  // With -version, the script runs leave and then end. If end neither exits nor execs, the script
  // falls through to the "new release" echo.
  return "#!/bin/sh\nif [ \"$1\" = -version ]; then " + leave + "\n" + end + "\nfi\necho \"new release $*\"\n";
}

// The pid written into path once it is complete ("" after 3 s without).
std::string pidIn(const std::string& path) {
  // The loop checks 300 times at 10 ms each, so it gives up after 3 seconds. A file that does not
  // yet end in a newline is treated as incomplete.
  for (int i = 0; i < 300; ++i) {
    const std::string text = readFile(path);
    // The newline is stripped, so the result can be given straight to std::stoi or used in a /proc
    // path.
    if (!text.empty() && text.back() == '\n') return text.substr(0, text.size() - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

// True once pid has ended (gone, or a zombie waiting for its new parent), looked for up to 3 s.
bool ended(const std::string& pid) {
  for (int i = 0; i < 300; ++i) {
    // A read that comes back empty is taken to mean the process is gone.
    const std::string stat = readFile("/proc/" + pid + "/stat");
    // The state letter follows ") " after the command name. rfind is used because the name itself
    // may contain ')'.
    const size_t close = stat.rfind(')');
    // A zombie counts as ended. Its reparented remains are not reaped by this test.
    if (stat.empty() || (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Started for its check, a release could rewrite its file or put another in its place: only the
// verified release is installed, else nothing.
TEST_F(SelfUpdate, ReleaseThatChangesItsFileDuringItsCheckIsRefused) {
  // This is a different script, which the node never verified.
  const std::string other = "#!/bin/sh\necho unverified release\n";
  struct row {
    std::string name, change;
  };
  // The first row writes the other script into $0, the path the node started, in place. The second
  // writes $0.x and then renames it over $0, which gives a new file at the same name.
  const std::vector<row> rows = {
      {"rewritten in place", "printf '" + other + "' > \"$0\""},
      {"another file renamed over it",
       "printf '" + other + "' > \"$0.x\"; /bin/chmod 755 \"$0.x\"; /bin/mv \"$0.x\" \"$0\""},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.join("app"));
    exe = dir.writeFile("app/sarnik-node", original, 0755);
    // After changing its file, the script reports newer and exits 0, so it passes the start check
    // itself.
    const std::string body = releaseLeaving(c.change, "echo " + newer + "; exit 0");
    // The manifest's digest covers the changing script as it was served, so it is downloaded and
    // run.
    server.answer(manifestKey, 200, manifest(newer, "sarnik-node-next", sarnik::digest::sha256Hex(body)));
    server.answer(releaseKey, 200, body, "application/octet-stream");
    runResult r = run(exe, c.name + ".json");
    // The node notices that the file at .update is no longer what it ran and checked.
    EXPECT_EQ(r.Stderr, "Update check skipped: install executable: " + exe +
                            ".update is not the release that was checked\n");
    EXPECT_EQ(r.Stdout, "Node registered successfully: node-1\n") << "the run goes on";
    EXPECT_TRUE(readFile(exe) == original) << "the executable is unchanged";
    // Refusing the release also leaves no backup.
    EXPECT_FALSE(exists(exe + ".previous"));
    // The refused update file is gone too.
    EXPECT_FALSE(exists(exe + ".update"));
  }
}

// Nothing a release starts during its check outlives it, installed or refused: neither a child in
// its process group nor a daemon that left it.
TEST_F(SelfUpdate, NothingOfTheReleaseOutlivesItsCheck) {
  // The release writes its children's pids into this folder, outside app/.
  const std::string pids = dir.join("pids");
  std::filesystem::create_directories(pids);
  // The script starts a sleep in the background of its own process group, then a sleep in a new
  // session through setsid. Each writes its pid to a .tmp file and moves it into place, so pidIn
  // never reads half a pid. The loop keeps the script from ending before the daemon has written
  // its pid.
  const std::string leave = "/bin/sleep 60 </dev/null >/dev/null 2>&1 & echo $! > " + pids + "/child.tmp; /bin/mv " +
                            pids + "/child.tmp " + pids + "/child\n/usr/bin/setsid /bin/sh -c 'echo $$ > " + pids +
                            "/daemon.tmp; /bin/mv " + pids + "/daemon.tmp " + pids +
                            "/daemon; exec /bin/sleep 60' </dev/null >/dev/null 2>&1 &\nwhile [ ! -e " + pids +
                            "/daemon ]; do /bin/sleep 0.01; done";
  struct row {
    std::string name, end;
    bool installs;
  };
  // The same children are left behind whether the release is installed, exits 1 or reports a lower
  // version.
  const std::vector<row> rows = {
      {"installed", "echo " + newer + "; exit 0", true},
      {"exits 1", "exit 1", false},
      {"names a lower version", "echo 0.1; exit 0", false},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.join("app"));
    // Old pid files are removed, so pidIn cannot return the previous row's pids.
    for (const char* f : {"child", "daemon"}) std::filesystem::remove(pids + "/" + f);
    exe = dir.writeFile("app/sarnik-node", original, 0755);
    const std::string body = releaseLeaving(leave, c.end);
    server.answer(manifestKey, 200, manifest(newer, "sarnik-node-next", sarnik::digest::sha256Hex(body)));
    server.answer(releaseKey, 200, body, "application/octet-stream");
    runResult r = run(exe, c.name + ".json");
    EXPECT_EQ(r.Status, 0);
    // Stdout starts with "Sarnik Node" exactly when the row installs.
    EXPECT_EQ(r.Stdout.starts_with("Sarnik Node"), c.installs) << r.Stdout << r.Stderr;
    for (const char* f : {"child", "daemon"}) {
      // Both pid files must appear within 3 seconds.
      const std::string pid = pidIn(pids + "/" + f);
      // Each child must have been started.
      ASSERT_FALSE(pid.empty()) << f << " was never started";
      // Each child must have ended. The SIGKILL that follows only cleans up if one did not.
      EXPECT_TRUE(ended(pid)) << f << " " << pid << " outlived the check";
      ::kill(std::stoi(pid), SIGKILL);
    }
  }
}

// A node killed during the check takes the release's process along.
TEST_F(SelfUpdate, NodeKilledDuringTheCheckTakesTheReleaseAlong) {
  // The release writes its own pid here, so the test can watch it after the node is killed.
  const std::string pidFile = dir.join("release.pid");
  // The release either blocks in sleep or busy-loops, and must die in both cases.
  for (const std::string end : {"exec /bin/sleep 60", "while :; do :; done"}) {
    SCOPED_TRACE(end);
    std::filesystem::remove_all(dir.join("app"));
    // The pid file from the previous round is removed, so pidIn waits for this round's pid.
    std::filesystem::remove(pidFile);
    exe = dir.writeFile("app/sarnik-node", original, 0755);
    // The shell's $$ is the release's own pid, and the file is moved into place once it is
    // complete.
    const std::string body =
        releaseLeaving("echo $$ > " + pidFile + ".tmp; /bin/mv " + pidFile + ".tmp " + pidFile, end);
    server.answer(manifestKey, 200, manifest(newer, "sarnik-node-next", sarnik::digest::sha256Hex(body)));
    server.answer(releaseKey, 200, body, "application/octet-stream");
    // nodeProcess starts the node without waiting for it, so the test can kill it during the
    // check.
    nodeProcess node(exe, {"-server", server.url(), "-credential-file", dir.join("state/k.json"),
                                            "-no-autostart"},
                                      {{"HOME", dir.join("home")}, {"PATH", "/nonexistent-sarnik-test-path"}});
    // A pid in the file shows the release's check is under way.
    const std::string pid = pidIn(pidFile);
    ASSERT_FALSE(pid.empty()) << "the check never started the release";
    // The node is killed while the release is still running.
    node.kill();
    // The node must have ended by SIGKILL.
    EXPECT_EQ(node.wait(std::chrono::seconds(10)).Signal, SIGKILL);
    // The release's process must die with the node.
    EXPECT_TRUE(ended(pid)) << "the release's process " << pid << " outlived the node";
    ::kill(std::stoi(pid), SIGKILL);
  }
}

// On a kernel without pidfd_open the check's time limit holds all the same, for a release that
// printed its version and closed its output before it hangs.
TEST_F(SelfUpdate, CheckTimeLimitHoldsWithoutPidfd) {
  // The release prints its version, closes its stdout, then sleeps 30 seconds. The end of its
  // output therefore cannot tell the node that the release has exited.
  const std::string body = releaseLeaving("echo " + newer + "; exec >&-", "exec /bin/sleep 30");
  server.answer(manifestKey, 200, manifest(newer, "sarnik-node-next", sarnik::digest::sha256Hex(body)));
  server.answer(releaseKey, 200, body, "application/octet-stream");
  const auto start = std::chrono::steady_clock::now();
  // The node runs under the SARNIK_NO_PIDFD program with exe as its first argument.
  runResult r = runProgram(SARNIK_NO_PIDFD,
                           {exe, "-server", server.url(), "-credential-file", dir.join("state/node.json"),
                            "-no-autostart"},
                           {{"HOME", dir.join("home")}, {"PATH", "/nonexistent-sarnik-test-path"}});
  const auto took = std::chrono::steady_clock::now() - start;
  // Status 125 is the wrapper's own failure to set up seccomp filters, per the skip message, and
  // not the node's.
  if (r.Status == 125) GTEST_SKIP() << "seccomp filters are not available here: " << r.Stderr;
  EXPECT_EQ(r.Stderr, "Update check skipped: update does not start: still running after 10 s\n");
  EXPECT_EQ(r.Stdout, "Node registered successfully: node-1\n");
  // The run took at least the full 10 second limit.
  EXPECT_GE(took, std::chrono::seconds(10));
  // It also took under 15 seconds, well before the 30 second sleep ends.
  EXPECT_LT(took, std::chrono::seconds(15));
  // The hung release was not installed.
  EXPECT_TRUE(readFile(exe) == original) << "the executable is unchanged";
}

// Where hard links are refused (here by a preloaded library), the backup is a copy.
TEST_F(SelfUpdate, InstallsWhereHardLinksAreRefused) {
  // A statically linked node ignores LD_PRELOAD, so the refusal could not happen.
  if (!isDynamicExecutable(nodeBinary())) {
    GTEST_SKIP() << nodeBinary() << " is linked statically and cannot load the preloaded library";
  }
  offer();
  // The library in LD_PRELOAD refuses hard links. ASAN_OPTIONS lets a sanitizer build accept a
  // library loaded before its runtime. The library creates the file named by SARNIK_NO_LINKS_MARK
  // when it refuses a link.
  runResult r = runProgram(exe,
                           {"-server", server.url(), "-credential-file", dir.join("state/node.json"), "-no-autostart"},
                           {{"HOME", dir.join("home")},
                            {"PATH", "/nonexistent-sarnik-test-path"},
                            {"LD_PRELOAD", SARNIK_NO_LINKS},
                            {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                            {"SARNIK_NO_LINKS_MARK", dir.join("refused")}});
  // The install still succeeds.
  EXPECT_EQ(r.Stdout, installedLine);
  EXPECT_EQ(r.Stderr, "");
  // The mark file shows the library was loaded and a link was refused.
  EXPECT_TRUE(exists(dir.join("refused"))) << "no link was refused: the library was not loaded";
  EXPECT_EQ(readFile(exe).substr(0, 200), release);
  // The backup still holds the original binary.
  EXPECT_TRUE(readFile(exe + ".previous") == original) << "the original release is the previous executable";
  // The backup made by copying keeps the executable's mode, 0755.
  EXPECT_EQ(fileMode(exe + ".previous"), 0755u);
  // app/ holds only the executable, its backup and the lock file.
  EXPECT_EQ(listing(dir.join("app")).size(), 3u) << "the executable, the previous one and the lock file";
}

// A node on a FAT file system (an image mounted through FUSE): no hard links and no modes.
TEST_F(SelfUpdate, InstallsOnAFatFileSystem) {
  // The test skips when a tool is not there.
  for (const char* tool : {"/sbin/mkfs.vfat", "/usr/bin/fusefat"}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing (packages dosfstools, fusefat)";
  }
  // The tool can be found as /bin/fusermount or /bin/fusermount3.
  const std::string fusermount = ::access("/bin/fusermount", X_OK) == 0 ? "/bin/fusermount" : "/bin/fusermount3";
  if (::access(fusermount.c_str(), X_OK) != 0) GTEST_SKIP() << "fusermount is missing";
  // /dev/fuse must be readable and writable.
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse cannot be opened here";
  // The image file and the mount point both live in the scratch folder.
  const std::string image = dir.join("fat.img"), mount = dir.join("fat");
  std::filesystem::create_directories(mount);
  // An empty file is grown to 256 << 20 bytes, which is 256 MiB, as the image for mkfs.vfat.
  ASSERT_EQ(::truncate(dir.writeFile("fat.img", "").c_str(), 256 << 20), 0);
  runResult made = runProgram("/sbin/mkfs.vfat", {image}, {{"PATH", "/usr/sbin:/sbin:/usr/bin:/bin"}});
  ASSERT_EQ(made.Status, 0) << made.Stderr;
  // "rw+" is passed to fusefat as a mount option; a failed mount skips the test below.
  runResult mounted = runProgram("/usr/bin/fusefat", {"-o", "rw+", image, mount}, {{"PATH", "/usr/bin:/bin"}});
  if (mounted.Status != 0) GTEST_SKIP() << "fusefat cannot mount here: " << mounted.Stderr;
  // The destructor unmounts when the test returns, including after a failed ASSERT, so no mount is
  // left over the scratch folder.
  struct unmount {
    std::string tool, at;
    ~unmount() { (void)runProgram(tool, {"-u", at}, {{"PATH", "/usr/bin:/bin"}}); }
  } unmountAtEnd{fusermount, mount};

  // app/ is created inside the mounted file system.
  std::filesystem::create_directories(mount + "/app");
  const std::string fatExe = mount + "/app/sarnik-node";
  {
    // Copied by hand: a copy that also sets the mode fails there.
    std::ofstream out(fatExe, std::ios::binary);
    // The binary's bytes are streamed into the new file.
    out << original;
    // The flush must succeed, or the copy is incomplete.
    ASSERT_TRUE(out.flush()) << fatExe;
  }
  // The link must fail, which confirms the premise that this file system takes no hard links.
  ASSERT_NE(::link(fatExe.c_str(), (fatExe + ".x").c_str()), 0) << "the file system takes hard links";
  offer();
  // The run uses the fixture's normal arguments with the FAT path.
  runResult r = run(fatExe);
  EXPECT_EQ(r.Stdout, installedLine);
  EXPECT_EQ(r.Stderr, "");
  // The executable on the FAT file system is now the release.
  EXPECT_EQ(readFile(fatExe).substr(0, 200), release);
  EXPECT_TRUE(readFile(fatExe + ".previous") == original) << "the original release is the previous executable";
  // The replaced file on the FAT file system runs as the script.
  EXPECT_EQ(runProgram(fatExe, {"-server", "x"}, {}).Stdout, "new release -server x\n");
  // The mount's app/ holds only the executable, its backup and the lock file.
  EXPECT_EQ(listing(mount + "/app").size(), 3u) << "the executable, the previous one and the lock file";
}

// A node with the two test keys pinned (tests/fixtures/release-keys: test-a and test-b).
class SignedUpdate : public SelfUpdate {
 protected:
  // Key files live in the folder named by SARNIK_RELEASE_KEYS_DIR and are named <name>.pem.
  static std::string keyFile(const std::string& name) {
    return std::string(SARNIK_RELEASE_KEYS_DIR) + "/" + name + ".pem";
  }
  // The manifest with its target signed by `key` for the given statement values.
  std::string signedManifest(const std::string& key, const std::string& version, const std::string& file,
                             const std::string& sha, const std::string& signedVersion, const std::string& signedFile,
                             const std::string& signedSHA) {
    // The signature covers the statement built from the signed* values. The manifest text uses
    // version, file and sha, so each signed value can be made to disagree with what the manifest
    // shows.
    const std::string sig = sarnik::signature::testing::signBase64(
        keyFile(key), sarnik::releaseStatement(signedVersion, signedFile, signedSHA));
    // Unlike manifest(), this one has only the linux/amd64 target, which carries the signature.
    return R"({"version":")" + version + R"(","targets":{"linux/amd64":{"file":")" + file + R"(","sha256":")" + sha +
           R"(","signature":")" + sig + R"("}}})";
  }
};

// The manifest with every character of its signature written as a \u escape.
std::string escapedSignature(const std::string& manifestText) {
  // The manifest text must contain the signature member. The escaped part runs from after the
  // opening quote to the next '"'.
  const std::string member = R"("signature":")";
  const size_t start = manifestText.find(member) + member.size(), end = manifestText.find('"', start);
  std::string out = manifestText.substr(0, start);
  for (char c : manifestText.substr(start, end - start)) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned char>(c));
    out += hex;
  }
  // The closing quote and everything after it are kept unchanged.
  return out + manifestText.substr(end);
}

TEST_F(SignedUpdate, OnlyAReleaseSignedByAPinnedKeyForItsVersionFileAndDigestIsFetched) {
  // The fixture's copy is replaced by the build that has the keys pinned, and each row writes it
  // out afresh.
  original = readFile(SARNIK_KEYED_NODE);
  const std::string sha = sarnik::digest::sha256Hex(release);
  // This is a digest of other bytes, for the row signed with another digest.
  const std::string otherSHA = sarnik::digest::sha256Hex("older release");
  const std::string file = "sarnik-node-next";
  const std::string unsignedManifest = manifest(newer, file, sha);
  struct row {
    std::string name, manifest;
    bool installs;
  };
  // A signature from either pinned key, even written with escapes, is accepted. An unsigned
  // manifest, an unpinned key, a malformed signature, or a signature over another version, file or
  // digest is refused.
  const std::vector<row> rows = {
      {"signed by the first key", signedManifest("test-a", newer, file, sha, newer, file, sha), true},
      {"signed by the second key", signedManifest("test-b", newer, file, sha, newer, file, sha), true},
      {"signature written with escapes", escapedSignature(signedManifest("test-a", newer, file, sha, newer, file, sha)),
       true},
      {"unsigned", unsignedManifest, false},
      {"unpinned key", signedManifest("test-other", newer, file, sha, newer, file, sha), false},
      {"malformed", unsignedManifest.substr(0, unsignedManifest.size() - 3) + R"(,"signature":"not base64"}}})", false},
      {"signed for another version", signedManifest("test-a", newer, file, sha, builtVersion, file, sha),
       false},
      {"signed for another file", signedManifest("test-a", newer, file, sha, newer, "sarnik-node-old", sha), false},
      {"signed for another digest", signedManifest("test-a", newer, file, sha, newer, file, otherSHA), false},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    // app/ is rebuilt for each row.
    std::filesystem::remove_all(dir.join("app"));
    exe = dir.writeFile("app/sarnik-node", original, 0755);
    server.answer(manifestKey, 200, c.manifest);
    server.answer(releaseKey, 200, release, "application/octet-stream");
    // The download count is taken before the run, so each row counts only its own.
    const size_t downloadsBefore = server.requestsTo(releaseKey).size();
    runResult r = run(exe, c.name + ".json");
    EXPECT_EQ(r.Status, 0);
    if (c.installs) {
      EXPECT_EQ(r.Stdout, installedLine);
      EXPECT_EQ(r.Stderr, "");
      // The installed file must be exactly the release.
      EXPECT_EQ(readFile(exe), release);
      // An accepted manifest leads to exactly one download.
      EXPECT_EQ(server.requestsTo(releaseKey).size(), downloadsBefore + 1);
    } else {
      // Every refused row prints the same error.
      EXPECT_EQ(r.Stderr, "Update check skipped: update signature verification failed\n");
      EXPECT_EQ(r.Stdout, "Node registered successfully: node-1\n");
      EXPECT_TRUE(readFile(exe) == original);
      // A refused signature means nothing is downloaded.
      EXPECT_EQ(server.requestsTo(releaseKey).size(), downloadsBefore) << "nothing is downloaded";
      // Not even a lock file appears, so the signature is checked before the lock is taken.
      EXPECT_EQ(listing(dir.join("app")).size(), 1u);
    }
  }
}

// Two runs of one executable at the same moment: the manifest is answered only once both have
// asked, so both have the release in hand before either replaces anything.
TEST_F(SelfUpdate, TwoRunsAtOnceInstallOnce) {
  // The mutex and condition variable hold back the manifest answers until both runs have asked.
  std::mutex mu;
  std::condition_variable cv;
  int asked = 0;
  // This local server hides the fixture's fakeServer member of the same name. The fixture's server
  // still answers the fixture's own routes, but the runs here only talk to this one.
  sarnik::http::testing::loopbackServer server;
  httplib::Server& srv = server.routes();
  // Each manifest request counts itself, wakes the other handler and waits until both have asked.
  // The 10 second cap keeps a lone request from hanging forever.
  srv.Get("/downloads/worker-node-update.json", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    ++asked;
    cv.notify_all();
    // wait_for releases the mutex while waiting, so the second request can take it and raise
    // asked.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return asked >= 2; });
    res.set_content(manifest(newer, "sarnik-node-next", sarnik::digest::sha256Hex(release)), "application/json");
  });
  srv.Get("/downloads/sarnik-node-next", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(release, "application/octet-stream");
  });
  // Enrollment answers with node-2, so these runs are told apart from the fixture's node-1 answer.
  srv.Post("/api/backend/worker-nodes/enroll", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"node_id":"node-2","token":"tok"})", "application/json");
  });
  // The server is started before the port is read.
  server.start();
  const int port = server.port();

  runResult results[2];
  std::thread runs[2];
  for (int i = 0; i < 2; ++i) {
    // i is captured by value, so each thread writes only its own result slot.
    runs[i] = std::thread([&, i] {
      // Both runs use the same executable with their own credential files.
      results[i] = runProgram(exe,
                              {"-server", "http://127.0.0.1:" + std::to_string(port), "-credential-file",
                               dir.join("state/node-" + std::to_string(i) + ".json"), "-no-autostart"},
                              {{"HOME", dir.join("home")}, {"PATH", "/nonexistent-sarnik-test-path"}});
    });
  }
  // Both threads are joined before any result is read.
  for (auto& t : runs) t.join();

  // Both runs asked for the manifest.
  EXPECT_EQ(asked, 2);
  int installed = 0;
  // Each run ended with status 0 and nothing on stderr.
  for (const runResult& r : results) {
    EXPECT_EQ(r.Status, 0) << r.Stderr;
    EXPECT_EQ(r.Stderr, "");
    // A run either printed the install message or registered.
    if (r.Stdout == installedLine) {
      ++installed;
    } else {
      // The run that did not install registered as node-2.
      EXPECT_EQ(r.Stdout, "Node registered successfully: node-2\n");
    }
  }
  // Exactly one of the two runs installed.
  EXPECT_EQ(installed, 1);
  // The executable is the release.
  EXPECT_EQ(readFile(exe).substr(0, 200), release);
  // The backup holds the original binary, not the release.
  EXPECT_TRUE(readFile(exe + ".previous") == original) << "the original release is the previous executable";
  // app/ holds only the executable, its backup and the lock file.
  EXPECT_EQ(listing(dir.join("app")).size(), 3u) << "the executable, the previous one and the lock file";
}

}  // namespace
