// Starting a program, feeding its standard input and collecting its output in one poll loop.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <dirent.h>
#include <linux/close_range.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/error/errno.h"
#include "platform/files/files.h"
#include "platform/process/process.h"
#include "platform/text/text.h"

extern char** environ;

namespace sarnik::process {

std::string exitError::text() const {
  if (OutputTooLarge) return "output too large";
  if (Signal == 0) return "exit status " + std::to_string(ExitStatus);
  const char* desc = sigdescr_np(Signal);
  std::string s = "signal: ";
  if (desc == nullptr) {
    s += std::to_string(Signal);
  } else {
    s += text::asciiLower(desc);
  }
  if (CoreDumped) s += " (core dumped)";
  return s;
}

namespace {

using steadyClock = std::chrono::steady_clock;
using files::fileDescriptor;


// Moves a descriptor above the standard three, so that the child's dup2 calls onto 0, 1 and 2
// can never overwrite a source they still need (possible when the node runs with closed stdio).
int aboveStdio(int v) {
  if (v < 0 || v > 2) return v;
  int moved = ::fcntl(v, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(v);
  errno = saved;
  return moved;
}

struct pipePair {
  fileDescriptor Read;
  fileDescriptor Write;
};

Result<pipePair> makePipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return errorFromErrno("pipe", "", errno);
  pipePair pp{fileDescriptor(aboveStdio(p[0])), fileDescriptor(aboveStdio(p[1]))};
  if (!pp.Read.valid() || !pp.Write.valid()) return errorFromErrno("pipe", "", errno);
  return pp;
}

Result<fileDescriptor> openNull(int flags) {
  fileDescriptor n(aboveStdio(::open("/dev/null", flags | O_CLOEXEC)));
  if (!n.valid()) return errorFromErrno("open", "/dev/null", errno);
  return n;
}

// Blocks SIGPIPE for the calling thread while standard input is written, so that a child that
// exits without reading gives EPIPE instead of killing the node; a SIGPIPE raised meanwhile is
// consumed before the mask is restored.
class sigpipeBlock {
 public:
  sigpipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~sigpipeBlock() {
    if (raised && !wasPending_) {
      struct timespec zero {};
      while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  bool raised = false;

 private:
  sigset_t set_{};
  sigset_t old_{};
  bool wasPending_ = false;
};

class spawnSetup {
 public:
  spawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~spawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
};

// Sends what is left of the input; false once the pipe is finished with.
bool feedInput(int w, std::string_view& rest, sigpipeBlock& guard) {
  while (!rest.empty()) {
    ssize_t n = ::write(w, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return true;
      if (errno == EPIPE) guard.raised = true;
      return false;  // the child stopped reading; the rest is dropped
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return false;
}

// Appends what is readable, up to limit bytes in all; false at end of file, on a read error
// (errno in *err) and once more than limit bytes came (*over set).
bool drain(int r, std::string& into, size_t limit, bool* over, int* err) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(r, buf, sizeof buf);
    if (n > 0) {
      const auto got = static_cast<size_t>(n);
      if (got > limit - into.size()) {
        into.append(buf, limit - into.size());
        *over = true;
        return false;
      }
      into.append(buf, got);
      if (got < sizeof buf) return true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return true;
    *err = errno;
    return false;
  }
}

// The program started by fork and exec rather than posix_spawn, so that the child can ask for
// SIGKILL at its parent's death before it runs anything. Between fork and exec only
// async-signal-safe calls: the caller may have other threads. A failed exec sends its errno back
// through a close-on-exec pipe. Returns the pid, or -1 with the errno in *err.
pid_t spawnContained(const std::string& path, char* const* argv, char* const* envp, int in, int out, int errFd,
                     int* err) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    *err = errno;
    return -1;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    *err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return -1;
  }
  if (pid == 0) {
    int code = 0;
    // The parent may have died before the request took effect; then nobody would send the signal.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) code = errno;
    if (code == 0 && ::getppid() != parent) ::_exit(127);
    if (code == 0 && ::setpgid(0, 0) != 0) code = errno;
    if (code == 0) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);  // fails harmlessly on KILL, STOP
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(errFd, 2) < 0) code = errno;
    }
    if (code == 0) {
      // Descriptors opened elsewhere without close-on-exec are not passed on; the report pipe
      // closes on exec as it is.
      if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        struct rlimit lim {};
        const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536 ? lim.rlim_cur : 65536;
        for (int fd = 3; fd < static_cast<int>(top); ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
      ::execve(path.c_str(), argv, envp);
      code = errno;
    }
    (void)!::write(report[1], &code, sizeof code);
    ::_exit(127);
  }
  ::close(report[1]);
  int code = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof code)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    *err = code;
    return -1;
  }
  return pid;
}

// The children of this process, from every process's stat line ("pid (name) state ppid ...").
std::vector<pid_t> childrenOfThisProcess() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (const dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    Result<std::string> stat = files::readFile(std::string("/proc/") + e->d_name + "/stat", 4096);
    if (!stat) continue;
    const size_t close = stat->rfind(')');
    if (close == std::string::npos || close + 4 >= stat->size()) continue;
    if (std::atol(stat->c_str() + close + 4) == self) out.push_back(static_cast<pid_t>(std::atol(e->d_name)));
  }
  ::closedir(proc);
  return out;
}

// Kills and reaps every child of this process, and the orphans that come back to it as a
// subreaper meanwhile, until none is left. A child cannot change its parent and its pid is not
// reused before it is reaped, so each kill reaches the process listed. A program that forks
// without end is chased for a second at most.
void killChildren() {
  const auto deadline = steadyClock::now() + std::chrono::seconds(1);
  for (;;) {
    std::vector<pid_t> children = childrenOfThisProcess();
    if (children.empty() || steadyClock::now() >= deadline) return;
    for (pid_t child : children) ::kill(child, SIGKILL);
    for (pid_t child : children) {
      while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
}

// Whether pid has ended, without reaping it: its group can still be killed by its id.
bool hasEnded(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// A failed read of the program's output, with what came before it: the text of any errno error.
struct outputReadError : pathError, processOutput {
  outputReadError(std::string path, int err, processOutput out)
      : pathError("read output of", std::move(path), err), processOutput(std::move(out)) {}
};

// The descriptors the child gets as 0, 1 and 2, and the parent's ends of the pipes to them.
struct streams {
  fileDescriptor ChildIn, ChildOut, ChildErr;
  int ChildErrTarget = -1;  // ChildErr, or ChildOut for capture::combined
  fileDescriptor InWrite, OutRead, ErrRead;
};

Result<streams> openStreams(const options& opt) {
  streams s;
  if (opt.Stdin) {
    auto p = makePipe();
    if (!p) return p.error();
    s.ChildIn = std::move(p->Read);
    s.InWrite = std::move(p->Write);
    ::fcntl(s.InWrite.get(), F_SETFL, O_NONBLOCK);
  } else {
    auto n = openNull(O_RDONLY);
    if (!n) return n.error();
    s.ChildIn = std::move(*n);
  }
  if (opt.Capture == capture::none) {
    auto n = openNull(O_WRONLY);
    if (!n) return n.error();
    s.ChildOut = std::move(*n);
  } else {
    auto p = makePipe();
    if (!p) return p.error();
    s.ChildOut = std::move(p->Write);
    s.OutRead = std::move(p->Read);
    ::fcntl(s.OutRead.get(), F_SETFL, O_NONBLOCK);
  }
  if (opt.Capture == capture::separate) {
    auto p = makePipe();
    if (!p) return p.error();
    s.ChildErr = std::move(p->Write);
    s.ErrRead = std::move(p->Read);
    ::fcntl(s.ErrRead.get(), F_SETFL, O_NONBLOCK);
  } else if (opt.Capture != capture::combined) {
    auto n = openNull(O_WRONLY);
    if (!n) return n.error();
    s.ChildErr = std::move(*n);
  }
  // combined: standard error shares the one pipe, so the order written is kept.
  s.ChildErrTarget = opt.Capture == capture::combined ? s.ChildOut.get() : s.ChildErr.get();
  return s;
}

// Starts the program on the child's ends of the streams and closes them here. A contained start
// makes this process a child subreaper first; *wasSubreaper keeps what it was, for reap().
Result<pid_t> spawn(const std::string& path, std::string_view name, const std::vector<std::string>& args,
                    const options& opt, streams& s, int* wasSubreaper) {
  spawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, s.ChildIn.get(), 0);
  posix_spawn_file_actions_adddup2(&setup.actions, s.ChildOut.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, s.ChildErrTarget, 2);
  // Every descriptor is close-on-exec already; this also covers ones opened by code elsewhere
  // without that flag.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);  // e.g. an ignored SIGPIPE is not inherited
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  std::string arg0(name);
  argv.push_back(arg0.data());
  std::vector<std::string> argCopy(args);
  for (auto& a : argCopy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envCopy = opt.Environment.value_or(std::vector<std::string>{});
  std::vector<char*> envp;
  for (auto& e : envCopy) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  if (opt.Contain) {
    // Orphans of the program's descendants come back to this process rather than to init.
    ::prctl(PR_GET_CHILD_SUBREAPER, wasSubreaper);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    int err = 0;
    pid = spawnContained(path, argv.data(), opt.Environment ? envp.data() : environ, s.ChildIn.get(),
                         s.ChildOut.get(), s.ChildErrTarget, &err);
    if (pid < 0) {
      if (*wasSubreaper == 0) ::prctl(PR_SET_CHILD_SUBREAPER, 0);
      return errorFromErrno("fork/exec", path, err);
    }
  } else if (int err = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(),
                                     opt.Environment ? envp.data() : environ)) {
    return errorFromErrno("fork/exec", path, err);
  }
  s.ChildIn.reset();
  s.ChildOut.reset();
  s.ChildErr.reset();
  return pid;
}

// How the pump ended, apart from the program ending and closing its output.
struct pumpEnd {
  bool TimedOut = false;
  bool TooLarge = false;
  int ReadErr = 0;  // errno of a failed poll or read
};

// Feeds the input and collects the output until the program has ended and its output is closed,
// the time limit passes, the output passes its limit or a poll or read fails. Closes the parent's
// ends of the pipes.
pumpEnd pump(pid_t pid, streams& s, const options& opt, steadyClock::time_point started, sigpipeBlock& pipeGuard,
             processOutput& out) {
  // Readable once the child has ended; lets the loop wait for the exit under the time limit. A
  // kernel without pidfd_open (before 5.3) gives none: the loop then wakes every few
  // milliseconds to look.
  fileDescriptor exitFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  constexpr int exitLookMs = 10;
  bool exited = false;

  std::string_view input = opt.Stdin ? std::string_view(*opt.Stdin) : std::string_view();
  if (s.InWrite.valid() && !feedInput(s.InWrite.get(), input, pipeGuard)) s.InWrite.reset();

  pumpEnd end;
  const size_t outputLimit = opt.MaxOutputBytes.value_or(std::numeric_limits<size_t>::max());
  while (s.InWrite.valid() || s.OutRead.valid() || s.ErrRead.valid() || !exited) {
    int timeout = -1;
    if (opt.TimeLimit) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(started + *opt.TimeLimit - steadyClock::now());
      if (left.count() <= 0) {
        end.TimedOut = true;
        break;
      }
      timeout = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    }
    pollfd pfd[4];
    int n = 0;
    auto add = [&](const fileDescriptor& f, short events) {
      if (f.valid()) pfd[n++] = pollfd{f.get(), events, 0};
      return f.valid() ? n - 1 : -1;
    };
    int iIn = add(s.InWrite, POLLOUT);
    int iOut = add(s.OutRead, POLLIN);
    int iErr = add(s.ErrRead, POLLIN);
    int iExit = exited ? -1 : add(exitFd, POLLIN);
    if (!exited && !exitFd.valid() && (timeout < 0 || timeout > exitLookMs)) timeout = exitLookMs;
    int r = ::poll(pfd, static_cast<nfds_t>(n), timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      end.ReadErr = errno;
      break;
    }
    if (iIn >= 0 && pfd[iIn].revents != 0 && !feedInput(s.InWrite.get(), input, pipeGuard)) s.InWrite.reset();
    if (iOut >= 0 && pfd[iOut].revents != 0 &&
        !drain(s.OutRead.get(), out.Output, outputLimit, &end.TooLarge, &end.ReadErr)) {
      s.OutRead.reset();
    }
    if (iErr >= 0 && pfd[iErr].revents != 0 &&
        !drain(s.ErrRead.get(), out.ErrorOutput, outputLimit, &end.TooLarge, &end.ReadErr)) {
      s.ErrRead.reset();
    }
    if (iExit >= 0 && pfd[iExit].revents != 0) exited = true;
    if (!exited && !exitFd.valid()) exited = hasEnded(pid);
    if (end.TooLarge) break;
  }
  s.InWrite.reset();
  s.OutRead.reset();
  s.ErrRead.reset();
  return end;
}

// Kills what must not outlive the run, waits for the program and turns how it ended into the
// result, the output going with the error when it failed.
Result<processOutput> reap(pid_t pid, const std::string& path, const options& opt, int wasSubreaper,
                           const pumpEnd& end, processOutput out) {
  const bool cutShort = end.TimedOut || end.TooLarge || end.ReadErr != 0;
  if (cutShort || opt.Contain) {
    // The group holds the child's own children too, which may keep the pipes open. The child
    // is not reaped yet, so its group id cannot have been reused.
    ::kill(-pid, SIGKILL);
    if (cutShort) ::kill(pid, SIGKILL);
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errorFromErrno("wait", "", errno);
  }
  if (opt.Contain) {
    killChildren();
    if (wasSubreaper == 0) ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  if (end.TimedOut || end.TooLarge || WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0)) {
    auto e = std::make_shared<exitError>();
    e->TimedOut = end.TimedOut;
    e->OutputTooLarge = end.TooLarge;
    if (WIFSIGNALED(status)) {
      e->Signal = WTERMSIG(status);
      e->CoreDumped = WCOREDUMP(status);
    } else if (end.TimedOut || end.TooLarge) {
      e->Signal = SIGKILL;  // it ended on its own just as the limit passed; still a failure
    } else {
      e->ExitStatus = WEXITSTATUS(status);
    }
    e->Output = std::move(out.Output);
    e->ErrorOutput = std::move(out.ErrorOutput);
    return Error::fromPayload(std::move(e));
  }
  if (end.ReadErr != 0) return Error::of<outputReadError>(path, end.ReadErr, std::move(out));
  return out;
}

}  // namespace

processOutput outputOf(const Error& err) {
  // Both payloads that carry output derive from processOutput.
  if (const auto* out = err.find<processOutput>()) return *out;
  return {};
}

Result<processOutput> run(std::string_view name, const std::vector<std::string>& args, const options& opt) {
  std::string path(name);
  if (name.find('/') == std::string_view::npos) {
    auto found = lookPath(name);
    if (!found) return found.error();
    path = *found;
  }
  Result<streams> s = openStreams(opt);
  if (!s) return s.error();
  // Blocks SIGPIPE from before the start until the program is reaped.
  sigpipeBlock pipeGuard;
  int wasSubreaper = 0;
  Result<pid_t> pid = spawn(path, name, args, opt, *s, &wasSubreaper);
  if (!pid) return pid.error();
  const auto started = steadyClock::now();
  processOutput out;
  const pumpEnd end = pump(*pid, *s, opt, started, pipeGuard, out);
  return reap(*pid, path, opt, wasSubreaper, end, std::move(out));
}

}  // namespace sarnik::process
