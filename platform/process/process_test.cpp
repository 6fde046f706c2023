/*
 * Tests for lookPath and run, driven through real shell scripts: PATH search order, capture modes
 * and exit statuses, signals, large standard input, time and output limits that kill a whole
 * process group, the fallback without pidfd_open, containment, start failures, inherited state and
 * concurrent calls. Small helpers carry the shared work: cwdScope moves the working directory for
 * a scope, written and exitOf read output and the exitError from either outcome of a run, ended
 * and writtenPids poll the file system with bounded retries, and inChild isolates steps that
 * cannot be undone in a forked process.
 */
#include "platform/process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/files/files.h"
#include "tests/support/deny_pidfd.h"
#include "tests/support/temp_dir.h"
#include "tests/support/env_guard.h"
#include "tests/support/file_helpers.h"
#include "platform/error/testing/matchers.h"

namespace sarnik::process {
namespace {

using namespace std::chrono_literals;
using support::testing::envGuard;
using support::testing::tempDir;


// Changes the working directory for its lifetime and returns to the old one on destruction; a
// failed chdir is recorded as a test failure rather than ending the test.
class cwdScope {
 public:
  explicit cwdScope(const std::string& dir) {
    // getcwd with a null buffer and size 0 allocates the path, so it is copied into old_ and freed
    // at once.
    char* c = ::getcwd(nullptr, 0);
    old_ = c;
    std::free(c);
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  ~cwdScope() { EXPECT_EQ(::chdir(old_.c_str()), 0); }

 private:
  std::string old_;
};

// What the program wrote, whichever way the run ended.
processOutput written(const Result<processOutput>& o) { return o ? *o : outputOf(o.error()); }
// Null when the run succeeded or failed without an exitError payload, such as a start failure; the
// tests compare o.error().text() with "" for runs that succeeded.
const exitError* exitOf(const Result<processOutput>& o) { return o.error().find<exitError>(); }

// a holds an executable tool, b a tool without execute bits, c a directory named tool; work holds
// tool and rel/tool while sub holds none, and the working directory is work so relative entries
// resolve there.
TEST(LookPath, SearchOrderAndRelativeEntries) {
  tempDir t;
  const std::string a = t.path() + "/a", b = t.path() + "/b", c = t.path() + "/c";
  t.writeScript("a/tool", "#!/bin/sh\n");
  t.writeFile("b/tool", "#!/bin/sh\n", 0644);  // not executable
  ASSERT_EQ(::mkdir(c.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((c + "/tool").c_str(), 0755), 0);  // a directory of that name
  t.writeScript("work/tool", "#!/bin/sh\n");
  t.writeScript("work/rel/tool", "#!/bin/sh\n");
  t.writeFile("work/sub/.keep", "");
  cwdScope cwd(t.path() + "/work");

  const std::string notFound = R"(exec: "tool": executable file not found in $PATH)";
  const std::string relative = R"(exec: "tool": cannot run executable found relative to current directory)";
  struct row {
    std::optional<std::string> path;
    std::string want;  // the path found, or the error text
  };
  // Each row is a PATH value and the expected result. "a//:" still yields a + "/tool", the joined
  // path; ":a" fails as relative because the empty first entry finds work/tool before a is tried;
  // "sub:a" passes sub over because it holds no tool; an empty PATH and an unset one both act as
  // one empty entry.
  const row rows[] = {
      {"/nonexistent:" + a, a + "/tool"},
      {b + ":" + c + ":" + a, a + "/tool"},
      {a + ":", a + "/tool"},
      {a + "//:", a + "/tool"},
      {":" + a, relative},                 // empty entry = working directory, which holds tool
      {"sub:" + a, a + "/tool"},           // relative entry without the program is passed over
      {"rel:" + a, relative},
      {"." + std::string(":") + a, relative},
      {"", relative},
      {std::nullopt, relative},
      {b + ":" + c, notFound},
      {"/nonexistent", notFound},
  };
  for (const auto& r : rows) {
    envGuard path("PATH", r.path);
    auto got = lookPath("tool");
    // The row's PATH is printed on failure, with "(unset)" for the row that has none.
    EXPECT_EQ(got ? *got : got.error().text(), r.want) << "PATH=" << r.path.value_or("(unset)");
  }

  envGuard path("PATH", a);
  EXPECT_EQ(lookPath("missing").error().text(), R"(exec: "missing": executable file not found in $PATH)");
  EXPECT_EQ(lookPath("").error().text(), R"(exec: "": executable file not found in $PATH)");
  // A name containing "/" skips the PATH search and comes back exactly as given, not made
  // absolute.
  ASSERT_TRUE(lookPath("./tool"));
  EXPECT_EQ(*lookPath("./tool"), "./tool");
  // b/tool exists but has mode 0644, so the check gives EACCES, shown as "permission denied".
  EXPECT_EQ(lookPath(b + "/tool").error().text(), "exec: \"" + b + "/tool\": permission denied");
  EXPECT_EQ(lookPath("/nonexistent/x").error().text(), R"(exec: "/nonexistent/x": no such file or directory)");
}

// The script writes a and c to standard output and b to standard error, then exits with its first
// argument; each row checks what each capture mode keeps, and that output survives a failing exit
// through outputOf.
TEST(Run, CaptureModesAndExitStatus) {
  const std::string script = "echo a; echo b >&2; echo c; exit $1";
  struct row {
    capture mode;
    std::string code;
    std::string output, errorOutput, err;
  };
  const row rows[] = {
      {capture::combined, "0", "a\nb\nc\n", "", ""},
      {capture::stdoutOnly, "0", "a\nc\n", "", ""},
      {capture::separate, "0", "a\nc\n", "b\n", ""},
      {capture::none, "0", "", "", ""},
      {capture::combined, "3", "a\nb\nc\n", "", "exit status 3"},  // output kept on failure
      {capture::stdoutOnly, "255", "a\nc\n", "", "exit status 255"},
      {capture::separate, "4", "a\nc\n", "b\n", "exit status 4"},
  };
  for (const auto& r : rows) {
    options opt;
    opt.Capture = r.mode;
    // The "sh" after the script becomes $0, so r.code is $1.
    Result<processOutput> o = run("sh", {"-c", script, "sh", r.code}, opt);
    EXPECT_EQ(written(o).Output, r.output);
    EXPECT_EQ(written(o).ErrorOutput, r.errorOutput);
    EXPECT_EQ(o.error().text(), r.err);
    if (!r.err.empty()) {
      ASSERT_NE(exitOf(o), nullptr);
      EXPECT_EQ(exitOf(o)->ExitStatus, std::stoi(r.code));
      EXPECT_FALSE(exitOf(o)->TimedOut);
    }
  }
}

// 200 alternating lines on both streams: combined capture must keep the exact interleaving, not
// just the same bytes.
TEST(Run, CombinedKeepsInterleavingOfManyWrites) {
  options opt;
  opt.Capture = capture::combined;
  Result<processOutput> o = run("sh", {"-c", "i=0; while [ $i -lt 200 ]; do echo o$i; echo e$i >&2; i=$((i+1)); done"}, opt);
  ASSERT_OK(o);
  std::string want;
  for (int i = 0; i < 200; ++i) want += "o" + std::to_string(i) + "\ne" + std::to_string(i) + "\n";
  EXPECT_EQ(written(o).Output, want);
}

// The shell kills itself, so the run ends by a signal: Signal holds its number, ExitStatus is -1
// and the text names the signal.
TEST(Run, Signals) {
  struct row {
    std::string sig;
    std::string text;
    int number;
  };
  const row rows[] = {{"KILL", "signal: killed", SIGKILL},
                      {"TERM", "signal: terminated", SIGTERM},
                      {"INT", "signal: interrupt", SIGINT},
                      {"HUP", "signal: hangup", SIGHUP}};
  for (const auto& r : rows) {
    options opt;
    opt.Capture = capture::combined;
    Result<processOutput> o = run("sh", {"-c", "echo before; kill -" + r.sig + " $$"}, opt);
    EXPECT_EQ(o.error().text(), r.text);
    EXPECT_EQ(written(o).Output, "before\n");
    ASSERT_NE(exitOf(o), nullptr);
    EXPECT_EQ(exitOf(o)->Signal, r.number);
    EXPECT_EQ(exitOf(o)->ExitStatus, -1);
  }
}

// About 6 MiB of input, far more than a pipe buffer holds, so cat blocks on full output unless run
// feeds standard input and drains the output at the same time.
TEST(Run, StdinBytesLargeInputDoesNotDeadlock) {
  std::string big;
  big.reserve(6u << 20);
  for (int i = 0; big.size() < (6u << 20); ++i) big += "line " + std::to_string(i) + "\n";
  options opt;
  opt.Stdin = big;
  opt.Capture = capture::combined;
  Result<processOutput> o = run("cat", {}, opt);
  ASSERT_OK(o);
  EXPECT_TRUE(written(o).Output == big) << written(o).Output.size() << " of " << big.size();

  // A child that exits without reading: the broken pipe must not end the test process.
  opt.Capture = capture::none;
  // The child exits without reading any of the 6 MiB; the write to a closed pipe must fail inside
  // run rather than raise SIGPIPE in the test process.
  o = run("sh", {"-c", "exit 0"}, opt);
  EXPECT_OK(o);

  // Empty input closes the pipe at once; no input at all reads the null device.
  opt.Stdin = "";
  opt.Capture = capture::combined;
  o = run("cat", {}, opt);
  EXPECT_OK(o);
  EXPECT_EQ(written(o).Output, "");
  o = run("cat", {}, {.Stdin = std::nullopt, .Capture = capture::combined, .TimeLimit = 5s});
  EXPECT_OK(o);
}

// True once pid has ended (gone, or a zombie waiting for its new parent).
bool ended(const std::string& pid) {
  // Polls up to 200 times every 10 ms, about 2 s. The state letter follows the last ")" of
  // /proc/pid/stat, so close + 2 skips ") "; an empty read means the entry is gone. False when the
  // pid is still alive at the end.
  for (int i = 0; i < 200; ++i) {
    std::string stat = support::testing::readFile("/proc/" + pid + "/stat");
    size_t close = stat.rfind(')');
    if (stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z")) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The first script prints its own pid and sleeps; the second prints the pid of a background sleep
// and exits at once, leaving that sleep holding the output pipe. Either way the pid printed must
// have ended, proving the whole group was killed and not only the shell.
TEST(Run, TimeLimitKillsTheWholeGroup) {
  // The second script ends at once but leaves a child that keeps the output pipe open.
  for (const std::string script : {"echo $$; sleep 30", "sleep 30 & echo $!"}) {
    options opt;
    opt.Capture = capture::combined;
    opt.TimeLimit = 300ms;
    auto t0 = std::chrono::steady_clock::now();
    Result<processOutput> o = run("sh", {"-c", script}, opt);
    auto took = std::chrono::steady_clock::now() - t0;
    // 290 ms rather than 300 ms leaves room for clock granularity.
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 5s);
    ASSERT_NE(exitOf(o), nullptr) << script;
    EXPECT_TRUE(exitOf(o)->TimedOut);
    EXPECT_THAT(o, failsWith("signal: killed"));
    ASSERT_FALSE(written(o).Output.empty());
    EXPECT_TRUE(ended(written(o).Output.substr(0, written(o).Output.size() - 1))) << script << ": sleep still running";
  }
  // With capture::none there is no pipe to wait on; the limit still applies to the exit.
  auto t0 = std::chrono::steady_clock::now();
  // No pipe is read here, so the limit must be enforced on the process's exit alone.
  Result<processOutput> o = run("sleep", {"30"}, {.Stdin = std::nullopt, .Capture = capture::none, .TimeLimit = 200ms});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_NE(exitOf(o), nullptr);
  EXPECT_TRUE(exitOf(o)->TimedOut);

  o = run("sh", {"-c", "echo quick"}, {.Stdin = std::nullopt, .Capture = capture::combined, .TimeLimit = 10s});
  EXPECT_OK(o);
  EXPECT_EQ(written(o).Output, "quick\n");
}

// Output past the limit ends the program (its whole group) as a failure, keeping the first bytes.
TEST(Run, OutputLimitKillsTheWholeGroup) {
  // Exactly 1000 bytes is within the limit and 1001 is not; standard error counts under combined
  // and separate, while stdoutOnly sends it to the null device, so 5000 bytes there pass and
  // Output stays empty. "yes & exec yes" writes without end from two processes.
  struct row {
    std::string Script;
    capture Capture;
    bool TooLarge;
  } rows[] = {
      {"head -c 1000 /dev/zero", capture::combined, false},
      {"head -c 1001 /dev/zero", capture::combined, true},
      {"head -c 1001 /dev/zero >&2", capture::combined, true},
      {"head -c 1001 /dev/zero >&2", capture::separate, true},
      {"head -c 5000 /dev/zero >&2", capture::stdoutOnly, false},
      // Endless, and from a child that would keep the pipe open after its parent is gone.
      {"yes & exec yes", capture::combined, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Script);
    auto t0 = std::chrono::steady_clock::now();
    Result<processOutput> o = run("sh", {"-c", r.Script}, {.Capture = r.Capture, .TimeLimit = 20s, .MaxOutputBytes = 1000});
    // Well under the 20 s time limit, so the output limit, not the time limit, ended the run.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    // Under separate the oversized stream is standard error, so the kept bytes are in ErrorOutput.
    const std::string kept = r.Capture == capture::separate ? written(o).ErrorOutput : written(o).Output;
    if (!r.TooLarge) {
      EXPECT_OK(o);
      EXPECT_EQ(kept.size(), r.Capture == capture::stdoutOnly ? 0u : 1000u);
      continue;
    }
    ASSERT_NE(exitOf(o), nullptr);
    EXPECT_TRUE(exitOf(o)->OutputTooLarge);
    EXPECT_FALSE(exitOf(o)->TimedOut);
    EXPECT_THAT(o, failsWith("output too large"));
    EXPECT_EQ(kept.size(), 1000u);
  }
}

// The text f returns, computed in a child process (for what cannot be undone, or must be killed);
// "" when the child did not end by itself.
std::string inChild(const std::function<std::string()>& f) {
  // The child runs f, writes its text to the pipe and exits 0 only when all of it was written;
  // _exit skips the child's exit handlers. The parent reads until end of file, reaps the child and
  // returns "" unless it exited 0.
  int p[2];
  if (::pipe(p) != 0) return "";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    const std::string text = f();
    ::_exit(::write(p[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  ::close(p[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "";
}

// Without pidfd_open the end of a program that closed its output is still found at once, and one
// that lives on after closing it is still killed at the limit.
TEST(Run, TimeLimitHoldsWithoutPidfd) {
  // The seccomp filter cannot be removed from a process, so it is installed in a child; the first
  // check confirms pidfd_open now fails with ENOSYS.
  const std::string got = inChild([] {
    if (!denyPidfdOpen()) return std::string("no seccomp");
    if (::syscall(SYS_pidfd_open, ::getpid(), 0) >= 0 || errno != ENOSYS) return std::string("pidfd_open not denied");
    std::string text;
    // The first script closes its output and exits 3 after 0.3 s, so its end must be found by
    // polling well before 1.5 s; the second closes its output and sleeps, so it must be killed
    // near the limit.
    for (const char* script : {"echo 1; exec >&-; sleep 0.3; exit 3", "echo 1; exec >&-; sleep 30"}) {
      const auto t0 = std::chrono::steady_clock::now();
      Result<processOutput> o = run("sh", {"-c", script}, {.Capture = capture::stdoutOnly, .TimeLimit = 1500ms});
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
      const char* when = ms < 250ms ? " early" : ms < 1400ms ? " before the limit" : ms < 3s ? " at the limit" : " late";
      text += o.error().text() + when + ";";
    }
    return text;
  });
  if (got == "no seccomp") GTEST_SKIP() << "seccomp filters are not available here";
  EXPECT_EQ(got, "exit status 3 before the limit;signal: killed at the limit;");
}

// The pids a script wrote into files in dir, each once the file is complete.
std::vector<std::string> writtenPids(const tempDir& t, const std::vector<std::string>& names) {
  std::vector<std::string> pids;
  for (const std::string& name : names) {
    std::string pid;
    // Polls up to 300 times every 10 ms, about 3 s, until the file ends in a newline; a file never
    // completed gives "".
    for (int i = 0; i < 300 && (pid.empty() || pid.back() != '\n'); ++i) {
      pid = support::testing::readFile(t.join(name));
      if (pid.empty() || pid.back() != '\n') std::this_thread::sleep_for(10ms);
    }
    pids.push_back(pid.empty() ? "" : pid.substr(0, pid.size() - 1));
  }
  return pids;
}

// Contained, nothing the program started outlives run() in any outcome: neither a child left in
// its group nor a daemon that left it (setsid). Uncontained, both do: the script really leaves
// them behind.
TEST(Run, ContainedLeavesNothingRunning) {
  // Both are started and have written their pids before the script goes on.
  const std::string leave =
      "sleep 30 </dev/null >/dev/null 2>&1 & echo $! > child.tmp && mv child.tmp child; "
      "setsid sh -c 'echo $$ > daemon.tmp && mv daemon.tmp daemon && exec sleep 30' </dev/null >/dev/null 2>&1 & "
      "while [ ! -e daemon ]; do sleep 0.01; done; ";
  struct row {
    std::string name, tail;
    bool contain;
    std::string error;
  };
  // One row per way a contained run can end: success, failing status, time limit, output limit,
  // plus an uncontained run as the control showing the script really leaves both processes behind.
  const std::vector<row> rows = {
      {"exits 0", "echo 1.10.0", true, ""},
      {"exits 1", "exit 1", true, "exit status 1"},
      {"time limit", "exec sleep 30", true, "signal: killed"},
      {"output limit", "exec yes", true, "output too large"},
      {"uncontained", "echo 1.10.0", false, ""},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    tempDir t;
    // The script writes child and daemon with relative names, so they land in this row's temporary
    // directory.
    cwdScope cwd(t.path());
    options opt{.Capture = capture::stdoutOnly, .TimeLimit = 1s, .MaxOutputBytes = 4096};
    opt.Contain = c.contain;
    Result<processOutput> o = run("sh", {"-c", leave + c.tail}, opt);
    EXPECT_EQ(o.error().text(), c.error);
    const std::vector<std::string> pids = writtenPids(t, {"child", "daemon"});
    for (const std::string& pid : pids) {
      ASSERT_FALSE(pid.empty());
      if (c.contain) {
        EXPECT_TRUE(ended(pid)) << pid << " still running";
      } else {
        // A live process still has /proc/pid/exe; the uncontained survivors are then killed so
        // they do not outlast the test.
        EXPECT_TRUE(std::filesystem::exists("/proc/" + pid + "/exe")) << pid << " ended uncontained";
        ::kill(std::stoi(pid), SIGKILL);
      }
    }
  }
}

// A contained program dies with the process that started it, killed while it waits.
TEST(Run, ContainedDiesWithItsCaller) {
  tempDir t;
  // The forked caller runs a contained program and is killed with SIGKILL while run waits, so only
  // the death signal set in the program can end it.
  const pid_t caller = ::fork();
  ASSERT_GE(caller, 0);
  if (caller == 0) {
    options opt;
    opt.Contain = true;
    (void)run("sh", {"-c", "echo $$ > " + t.join("pid.tmp") + " && mv " + t.join("pid.tmp") + " " + t.join("pid") +
                              " && exec sleep 30"},
              opt);
    ::_exit(0);
  }
  // The program writes its pid to pid.tmp and renames it, so a complete file means the program is
  // running.
  const std::string pid = writtenPids(t, {"pid"})[0];
  ASSERT_FALSE(pid.empty());
  ::kill(caller, SIGKILL);
  ASSERT_EQ(::waitpid(caller, nullptr, 0), caller);
  EXPECT_TRUE(ended(pid)) << "the program outlived its caller";
}

TEST(Run, StartFailures) {
  tempDir t;
  // plain is a script without execute bits, so exec fails with permission denied; badInterp is
  // executable but names a missing interpreter, so exec fails with no such file and isNotExist is
  // true.
  std::string plain = t.writeFile("plain", "#!/bin/sh\necho x\n", 0644);
  std::string badInterp = t.writeScript("bad", "#!/nonexistent/interpreter\n");
  envGuard path("PATH", t.path());
  struct row {
    std::string name;
    std::string err;
    bool notExist;
  };
  const row rows[] = {
      {plain, "fork/exec " + plain + ": permission denied", false},
      {"/nonexistent/prog", "fork/exec /nonexistent/prog: no such file or directory", true},
      {badInterp, "fork/exec " + badInterp + ": no such file or directory", true},
      {t.path(), "fork/exec " + t.path() + ": permission denied", false},
      {"crontab-not-here", R"(exec: "crontab-not-here": executable file not found in $PATH)", false},
  };
  for (const auto& r : rows) {
    // Standard input is supplied, yet no run produces output or an exitError, because none of them
    // starts.
    Result<processOutput> o = run(r.name, {}, {.Stdin = "data", .Capture = capture::combined, .TimeLimit = std::nullopt});
    EXPECT_EQ(o.error().text(), r.err);
    EXPECT_EQ(files::isNotExist(o.error()), r.notExist) << r.name;
    EXPECT_EQ(exitOf(o), nullptr);
    EXPECT_EQ(written(o).Output, "");
  }
}

TEST(Run, EnvironmentDirectoryDescriptorsAndNoZombies) {
  tempDir t;
  envGuard var("SARNIK_PROCESS_TEST", "value 1");
  cwdScope cwd(t.path());
  // A descriptor opened without close-on-exec elsewhere in the process must not reach the child.
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  options opt;
  opt.Capture = capture::separate;
  opt.Stdin = "in";
  Result<processOutput> o = run("sh", {"-c", "echo \"$SARNIK_PROCESS_TEST\"; pwd; exec ls /proc/self/fd"}, opt);
  ::close(stray);
  ASSERT_OK(o);
  // pwd prints the directory with links resolved, so the expected text uses the resolved path.
  auto real = files::resolveLinks(t.path());
  ASSERT_OK(real);
  // ls itself holds 3 for reading the directory.
  EXPECT_EQ(written(o).Output, "value 1\n" + *real + "\n0\n1\n2\n3\n");

  int status = 0;
  // waitpid on any child with WNOHANG failing with ECHILD means no child of the test was left
  // unreaped.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Run, ConcurrentCallsKeepTheirOwnOutput) {
  std::vector<std::thread> threads;
  std::vector<int> failures(6, 0);
  for (int t = 0; t < 6; ++t) {
    // Each of 6 threads runs 15 programs, alternating capture modes and exit codes 0 to 2; its tag
    // comes back from standard input and from an argument, so output crossing between concurrent
    // runs shows up as a mismatch.
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 15; ++i) {
        std::string tag = std::to_string(t) + "-" + std::to_string(i);
        options opt;
        opt.Capture = i % 2 ? capture::combined : capture::separate;
        opt.Stdin = tag;
        Result<processOutput> o = run("sh", {"-c", "read x; echo \"$x\"; echo \"$1\" >&2; exit $2", "sh", tag, std::to_string(i % 3)},
                        opt);
        // combined captures both echoed lines, separate only the standard output line.
        std::string want = i % 2 ? tag + "\n" + tag + "\n" : tag + "\n";
        std::string wantErr = i % 3 ? "exit status " + std::to_string(i % 3) : "";
        // Mismatches are counted per thread and checked after every thread has joined.
        if (written(o).Output != want || o.error().text() != wantErr) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 6; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  int status = 0;
  // After all concurrent runs, no child may be left unreaped.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
}

}  // namespace
}  // namespace sarnik::process
