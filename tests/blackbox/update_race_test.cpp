// The self-update of a copy of the built node under races and kills: a run held before its main
// while another replaces the file, a watcher polling the path while the renames are slowed down,
// SIGKILLs at random moments of a slowed replacement, and another user's lock on the folder.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "apps/worker-node/server/testing/fake_server.h"
#include "platform/digest/digest.h"
#include "tests/node_support/node_process.h"
#include "tests/node_support/run_node.h"
#include "tests/support/file_helpers.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using sarnik::server::testing::enrollKey;
using sarnik::server::testing::fakeServer;
using sarnik::support::testing::builtVersion;
using sarnik::support::testing::exists;
using sarnik::support::testing::fileMode;
using sarnik::support::testing::isDynamicExecutable;
using sarnik::support::testing::nodeBinary;
using sarnik::support::testing::nodeExit;
using sarnik::support::testing::nodeProcess;
using sarnik::support::testing::readFile;
using sarnik::support::testing::runProgram;
using sarnik::support::testing::runResult;
using sarnik::support::testing::tempDir;

constexpr const char* manifestKey = "GET /downloads/worker-node-update.json";
constexpr const char* releaseKey = "GET /downloads/sarnik-node-next";
const std::string built = builtVersion;
// A version above the built one, whatever that is: one more part.
const std::string newer = built + ".1";
const std::string installedLine = "Sarnik Node " + newer + " installed; it will be used on the next run.\n";
const std::string enrolledLine = "Node registered successfully: node-1\n";
// A script, so that a round costs no copy of a large file; it names the manifest's version when
// asked, and so passes the start check.
const std::string release =
    "#!/bin/sh\nif [ \"$1\" = -version ]; then echo " + newer + "; exit 0; fi\necho \"new release $*\"\n";

std::string staticReason() {
  return nodeBinary() + " is linked statically: it cannot load the preloaded library this test " +
         "needs; the dynamic build runs it";
}

std::set<std::string> names(const std::string& folder) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) out.insert(e.path().filename());
  return out;
}

// Whether the file at path holds exactly `want`; read in pieces, since the node is large and a
// campaign compares it hundreds of times.
bool holds(const std::string& path, std::string_view want) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<char> buf(1 << 20);
  size_t at = 0;
  bool same = true;
  for (ssize_t got; same && (got = ::read(fd, buf.data(), buf.size())) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      same = false;
      break;
    }
    const auto n = static_cast<size_t>(got);
    same = at + n <= want.size() && std::memcmp(buf.data(), want.data() + at, n) == 0;
    at += n;
  }
  ::close(fd);
  return same && at == want.size();
}

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

void touch(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  ::close(fd);
}

bool appears(const std::string& path, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!exists(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

class UpdateRace : public ::testing::Test {
 protected:
  void SetUp() override {
    original = readFile(nodeBinary());
    ASSERT_FALSE(original.empty());
    // Every round starts from a second name of this copy: a reset copies nothing, and the node
    // never writes into the file it replaces (the bytes are compared all the same).
    pristine = dir.writeFile("pristine/sarnik-node", original, 0755);
    server.answer(enrollKey, 200, R"({"node_id":"node-1","token":"tok"})");
    server.answer(manifestKey, 200,
                  R"({"version":")" + newer + R"(","targets":{"linux/amd64":{"file":"sarnik-node-next","sha256":")" +
                      sarnik::digest::sha256Hex(release) + R"("}}})");
    server.answer(releaseKey, 200, release, "application/octet-stream");
    resetFolder();
  }

  void resetFolder() {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::link(pristine.c_str(), exe.c_str()), 0) << std::strerror(errno);
  }

  std::vector<std::string> args(const std::string& credentials) const {
    return {"-server", server.url() + "/", "-credential-file", dir.join("state/" + credentials), "-no-autostart"};
  }

  // The node's environment, with a preloaded library and its settings.
  std::map<std::string, std::string> env(std::map<std::string, std::string> preload = {}) const {
    preload["HOME"] = dir.join("home");
    preload["PATH"] = "/nonexistent-sarnik-test-path";
    // The preloaded library comes before an AddressSanitizer runtime; that order is harmless here.
    if (preload.count("LD_PRELOAD")) preload["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    return preload;
  }

  std::map<std::string, std::string> slowedEnv(const std::string& micros) const {
    return env({{"LD_PRELOAD", SARNIK_SLOW_RENAMES},
                {"SARNIK_SLOW_FOLDER", folder},
                {"SARNIK_SLOW_US", micros},
                {"SARNIK_SLOW_MARK", dir.join("slowed")}});
  }

  // The one replacement: the release at the path, the original beside it, and the lock.
  void expectReplacedOnce() const {
    EXPECT_TRUE(holds(exe, release)) << "the release is at the path";
    EXPECT_TRUE(holds(exe + ".previous", original)) << "the original is the previous executable";
    EXPECT_EQ(names(folder), (std::set<std::string>{"sarnik-node", "sarnik-node.lock", "sarnik-node.previous"}));
  }

  tempDir dir;
  fakeServer server;
  std::string original, pristine;
  const std::string folder = dir.join("app"), exe = folder + "/sarnik-node";
};

// Two runs that both started the original file and are held before their main. The first goes at
// once; the second once the first has ended (it then runs a file whose name now holds the
// release), or after a pause, racing it. Whichever replaces the file, the other finds its file
// replaced and goes on as a run that found no update.
TEST_F(UpdateRace, RunsThatStartedTheSameFileReplaceItOnce) {
  if (!isDynamicExecutable(nodeBinary())) GTEST_SKIP() << staticReason();
  struct row {
    const char* name;
    std::optional<std::chrono::milliseconds> pause;  // none: until the first run has ended
  };
  const std::vector<row> rows = {
      {"second after the first has ended", std::nullopt},
      {"together", 0ms},
      {"second 3 ms later", 3ms},
      {"second 10 ms later", 10ms},
      {"second 30 ms later", 30ms},
  };
  const ino_t originalInode = inodeOf(pristine);
  int n = 0;
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    resetFolder();
    const size_t manifestsBefore = server.requestsTo(manifestKey).size();
    const size_t downloadsBefore = server.requestsTo(releaseKey).size();

    std::optional<nodeProcess> runs[2];
    std::string go[2];
    for (int i = 0; i < 2; i++) {
      const std::string tag = std::to_string(n) + "-" + std::to_string(i);
      go[i] = dir.join("go-" + tag);
      const std::string reached = dir.join("held-" + tag);
      runs[i].emplace(exe, args("node-" + tag + ".json"),
                      env({{"LD_PRELOAD", SARNIK_HOLD_START}, {"SARNIK_HOLD_REACHED", reached},
                           {"SARNIK_HOLD_UNTIL", go[i]}}));
      ASSERT_TRUE(appears(reached, 10s)) << "run " << i << " was never held";
      EXPECT_EQ(inodeOf("/proc/" + std::to_string(runs[i]->pid()) + "/exe"), originalInode);
    }
    n++;

    touch(go[0]);
    nodeExit first, second;
    if (c.pause) {
      std::this_thread::sleep_for(*c.pause);
      touch(go[1]);
      first = runs[0]->wait(30s);
    } else {
      first = runs[0]->wait(30s);
      EXPECT_EQ(first.Stdout, installedLine);
      // The second run's file is still the original, but its name is the release's now.
      EXPECT_NE(inodeOf("/proc/" + std::to_string(runs[1]->pid()) + "/exe"), inodeOf(exe));
      touch(go[1]);
    }
    second = runs[1]->wait(30s);

    int installed = 0;
    for (const nodeExit* end : {&first, &second}) {
      EXPECT_EQ(end->Status, 0);
      EXPECT_EQ(end->Stderr, "");
      if (end->Stdout == installedLine) {
        installed++;
      } else {
        EXPECT_EQ(end->Stdout, enrolledLine) << "the other run goes on as one that found no update";
      }
    }
    EXPECT_EQ(installed, 1);
    EXPECT_EQ(server.requestsTo(manifestKey).size() - manifestsBefore, 2u) << "both runs checked";
    EXPECT_EQ(server.requestsTo(releaseKey).size() - downloadsBefore, 1u) << "only the run that installed downloaded";
    expectReplacedOnce();
  }
}

// A watcher looks up and opens the path in a tight loop through a whole update whose renames,
// links and removals in the folder take 5 ms each: it finds the original or the whole release,
// never nothing and never a part.
TEST_F(UpdateRace, ThePathIsNeverMissingNorIncomplete) {
  if (!isDynamicExecutable(nodeBinary())) GTEST_SKIP() << staticReason();
  const ino_t originalInode = inodeOf(pristine);
  std::atomic<bool> stop{false};
  std::atomic<long> polls{0}, sawOriginal{0}, sawRelease{0};
  std::mutex mu;
  long faultCount = 0;
  std::vector<std::string> faults;  // the first few
  auto fault = [&](const std::string& what) {
    std::lock_guard lock(mu);
    if (faultCount++ < 10) faults.push_back(what);
  };
  std::thread watcher([&] {
    std::string buf(release.size() + 1, '\0');
    while (!stop.load()) {
      polls++;
      struct stat st {};
      if (::stat(exe.c_str(), &st) != 0) {
        fault(std::string("stat: ") + std::strerror(errno));
        continue;
      }
      int fd = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        fault(std::string("open: ") + std::strerror(errno));
        continue;
      }
      if (::fstat(fd, &st) != 0) {
        fault(std::string("fstat: ") + std::strerror(errno));
      } else if (st.st_ino == originalInode) {
        if (static_cast<size_t>(st.st_size) == original.size()) {
          sawOriginal++;
        } else {
          fault("the original with " + std::to_string(st.st_size) + " bytes");
        }
      } else {
        ssize_t got = ::pread(fd, buf.data(), buf.size(), 0);
        if (got >= 0 && std::string_view(buf.data(), static_cast<size_t>(got)) == release) {
          sawRelease++;
        } else {
          fault("another file of " + std::to_string(got) + " bytes");
        }
      }
      ::close(fd);
    }
  });

  // The watcher has found the original before the node starts ...
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       sawOriginal.load() == 0 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(1ms);
  }
  nodeExit end = nodeProcess(exe, args("node.json"), slowedEnv("5000")).wait(30s);
  // ... and the release at least once before it stops.
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       sawRelease.load() == 0 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(1ms);
  }
  stop = true;
  watcher.join();

  EXPECT_EQ(end.Stdout, installedLine);
  EXPECT_EQ(end.Stderr, "");
  EXPECT_EQ(end.Status, 0);
  EXPECT_TRUE(exists(dir.join("slowed"))) << "the preloaded library never slowed a call in the folder";
  EXPECT_EQ(faultCount, 0) << testing::PrintToString(faults);
  EXPECT_GT(sawOriginal.load(), 0);
  EXPECT_GT(sawRelease.load(), 0);
  std::cout << "[ measured ] update " << end.Took.count() << " ms; " << polls.load() << " looks: " << sawOriginal.load()
            << " found the original, " << sawRelease.load() << " the release, " << faultCount << " neither\n";
  expectReplacedOnce();
}

// SIGKILLs at random moments of updates whose renames, links and removals in the folder are
// slowed down: after each, the path holds the original or the release, whole, and it starts.
// Which files are left tells where the kill landed.
TEST_F(UpdateRace, KilledAtRandomMomentsThePathAlwaysHoldsAWholeProgram) {
  if (!isDynamicExecutable(nodeBinary())) GTEST_SKIP() << staticReason();
  // Kills that come after the run has ended do not count; runs vary in length.
  constexpr int kills = 100, maxRuns = 400;
  const auto slowed = slowedEnv("5000");

  // Each run is held before its main until the test lets it go: the kill moments count from
  // there, so that the start of the process (loading a large executable) adds no spread.
  int held = 0;
  auto startHeld = [&](std::optional<nodeProcess>& node) {
    const std::string tag = std::to_string(held++);
    auto env = slowed;
    env["LD_PRELOAD"] = std::string(SARNIK_HOLD_START) + ":" + SARNIK_SLOW_RENAMES;
    env["SARNIK_HOLD_REACHED"] = dir.join("held-" + tag);
    env["SARNIK_HOLD_UNTIL"] = dir.join("go-" + tag);
    node.emplace(exe, args("node.json"), env);
    return tag;
  };

  // Undisturbed runs give the range the kills are spread over: from halfway to the first slowed
  // call (the update file's creation) to the end, each the median of three runs. What comes
  // before, the manifest, changes no file.
  std::vector<std::chrono::microseconds> firstSlowedCalls, ends;
  for (int i = 0; i < 3; i++) {
    resetFolder();
    std::filesystem::remove(dir.join("slowed"));
    std::optional<nodeProcess> node;
    const std::string tag = startHeld(node);
    ASSERT_TRUE(appears(dir.join("held-" + tag), 10s)) << "the run was never held";
    const auto goneAt = std::chrono::system_clock::now();
    const auto gone = std::chrono::steady_clock::now();
    touch(dir.join("go-" + tag));
    nodeExit whole = node->wait(30s);
    ends.push_back(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - gone));
    ASSERT_EQ(whole.Stdout, installedLine) << whole.Stderr;
    struct stat mark {};
    ASSERT_EQ(::stat(dir.join("slowed").c_str(), &mark), 0) << "the preloaded library never slowed a call in the folder";
    const auto markTime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(mark.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(mark.st_mtim.tv_nsec)));
    firstSlowedCalls.push_back(std::chrono::duration_cast<std::chrono::microseconds>(markTime - goneAt));
  }
  std::sort(firstSlowedCalls.begin(), firstSlowedCalls.end());
  std::sort(ends.begin(), ends.end());
  const auto firstSlowed = firstSlowedCalls[1], runTime = ends[1];
  ASSERT_LT(firstSlowed, runTime);

  const std::string before = "before the update file", writing = "update file made, no backup yet",
                    linked = "backup made, not renamed yet", renamed = "release in place";
  std::map<std::string, int> phases;
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<long> moment(std::max(0L, static_cast<long>(firstSlowed.count() / 2)),
                                             runTime.count());
  const ino_t originalInode = inodeOf(pristine);
  bool originalStarted = false;
  int killed = 0, finished = 0, startedFiles = 0;
  const auto campaignStart = std::chrono::steady_clock::now();
  for (int i = 0; i < maxRuns && killed < kills && !::testing::Test::HasFailure(); i++) {
    SCOPED_TRACE("run " + std::to_string(i) + ", seed " + std::to_string(seed));
    resetFolder();
    std::optional<nodeProcess> node;
    const std::string tag = startHeld(node);
    ASSERT_TRUE(appears(dir.join("held-" + tag), 10s)) << "the run was never held";
    touch(dir.join("go-" + tag));
    std::this_thread::sleep_for(std::chrono::microseconds(moment(rng)));
    node->kill();
    nodeExit end = node->wait(30s);
    const bool wasKilled = end.Signal == SIGKILL;
    if (wasKilled) {
      killed++;
    } else {
      EXPECT_EQ(end.Stdout, installedLine) << end.Stderr;
      finished++;
    }

    const bool isOriginal = holds(exe, original), isRelease = !isOriginal && holds(exe, release);
    ASSERT_TRUE(isOriginal || isRelease) << "the path holds neither the original nor the release: "
                                         << readFile(exe).size() << " bytes";
    // The original is one file throughout, the one every round starts from: once it has started
    // through the path, its identity, bytes and mode show that the path still holds that file. A
    // release in place is a new file each time, and is started each time.
    const bool sameOriginal = isOriginal && inodeOf(exe) == originalInode && fileMode(exe) == 0755;
    if (!sameOriginal || !originalStarted) {
      runResult started = runProgram(exe, {"-version"}, {});
      EXPECT_EQ(started.Stdout, (isRelease ? newer : built) + "\n") << started.Stderr;
      EXPECT_EQ(started.Status, 0);
      startedFiles++;
      if (sameOriginal && started.Status == 0) originalStarted = true;
    }

    const std::set<std::string> left = names(folder);
    const bool update = left.count("sarnik-node.update") > 0, previous = left.count("sarnik-node.previous") > 0;
    for (const std::string& name : left) {
      EXPECT_TRUE(name == "sarnik-node" || name == "sarnik-node.lock" || name == "sarnik-node.update" ||
                  name == "sarnik-node.previous")
          << "left over: " << name;
    }
    if (previous) {
      EXPECT_TRUE(holds(exe + ".previous", original)) << "the backup is the original";
    }
    std::string phase;
    if (isOriginal && !update && !previous) phase = before;
    if (isOriginal && update && !previous) phase = writing;
    if (isOriginal && update && previous) phase = linked;
    if (isRelease && !update && previous) phase = renamed;
    EXPECT_FALSE(phase.empty()) << "update file " << update << ", backup " << previous << ", release in place "
                                << isRelease;
    if (wasKilled) phases[phase]++;
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                          campaignStart);
  std::cout << "[ measured ] undisturbed run " << runTime.count() / 1000 << " ms from its main, first slowed call at "
            << firstSlowed.count() / 1000 << " ms; " << killed << " kills in " << took.count()
            << " ms (seed " << seed << "), " << finished << " runs ended before the kill, " << startedFiles
            << " files at the path started; kills by what was left:";
  for (const auto& [phase, count] : phases) std::cout << " " << phase << ": " << count << ";";
  std::cout << "\n";
  EXPECT_EQ(killed, kills);
  // Kills that leave the update file behind landed between its creation and the rename: the
  // campaign did reach the replacement it is about.
  EXPECT_GT(phases[writing] + phases[linked], 0);
}

// Anyone who can read the folder can lock it; the node locks a file of its own, so such a lock,
// held by another user for the whole run, costs the update nothing, and delays it by no more
// than the lock's own wait where the folder's turn is needed.
TEST_F(UpdateRace, AnotherUsersLockOnTheFolderCostsAtMostTheLocksWait) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hold a lock as another user";
  for (const char* tool : {"/usr/bin/setpriv", "/usr/bin/flock"}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing";
  }
  // nobody (65534) may reach and read the folder.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  nodeProcess holder("/usr/bin/setpriv",
                     {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/flock", "--no-fork", folder,
                      "/bin/sleep", "30"},
                     {{"PATH", "/usr/bin:/bin"}});
  int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folderFd, 0);
  // The folder is locked once a lock of the test's own cannot be had.
  auto lockedByOther = [&] {
    if (::flock(folderFd, LOCK_EX | LOCK_NB) == 0) {
      ::flock(folderFd, LOCK_UN);
      return false;
    }
    return errno == EWOULDBLOCK;
  };
  bool held = false;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       !(held = lockedByOther()) && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(held) << "the other user never locked the folder";
  struct stat owner {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(holder.pid())).c_str(), &owner), 0);
  EXPECT_EQ(owner.st_uid, 65534u) << "the lock's holder is another user";

  const auto start = std::chrono::steady_clock::now();
  runResult r = runProgram(exe, args("node.json"), env());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(lockedByOther()) << "the folder stayed locked for the whole run";

  EXPECT_EQ(r.Stdout, installedLine);
  EXPECT_EQ(r.Stderr, "");
  EXPECT_EQ(r.Status, 0);
  EXPECT_LT(took, 5s);
  expectReplacedOnce();

  // A link at the lock's name is replaced under the folder's lock, and that wait ends like the
  // lock's own: after 10 s the update is skipped and the run goes on.
  // The folder itself stays: the other user's lock is on it.
  for (const std::string& name : names(folder)) std::filesystem::remove(folder + "/" + name);
  ASSERT_EQ(::link(pristine.c_str(), exe.c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(::symlink("elsewhere", (exe + ".lock").c_str()), 0);
  ASSERT_TRUE(lockedByOther());
  const auto linkStart = std::chrono::steady_clock::now();
  runResult linked = runProgram(exe, args("node-linked.json"), env());
  const auto linkTook = std::chrono::steady_clock::now() - linkStart;
  EXPECT_EQ(linked.Stderr, "Update check skipped: lock " + exe +
                               ".lock: a symbolic link, not replaced while another process holds a lock on its folder\n");
  EXPECT_EQ(linked.Stdout, enrolledLine);
  EXPECT_EQ(linked.Status, 0);
  EXPECT_GE(linkTook, 10s);
  EXPECT_LT(linkTook, 15s) << "the holder keeps the folder for 30 s";
  EXPECT_TRUE(holds(exe, original));
  EXPECT_FALSE(exists(dir.join("app/elsewhere")));
  ::close(folderFd);
}

}  // namespace
