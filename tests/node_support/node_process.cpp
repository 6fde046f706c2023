#include "tests/node_support/node_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>
#include <utility>

#include "tests/node_support/run_node.h"
#include "tests/support/file_helpers.h"
#include "tests/support/run_program.h"

namespace sarnik::support::testing {

nodeProcess::nodeProcess(const std::vector<std::string>& args, std::map<std::string, std::string> env,
                         outputSink out)
    : nodeProcess(nodeBinary(), args, std::move(env), out) {}

nodeProcess::nodeProcess(const std::string& program, const std::vector<std::string>& args,
                         std::map<std::string, std::string> env, outputSink out) {
  if (!env.count("PATH")) env["PATH"] = "/nonexistent-sarnik-test-path";
  execArguments exec(program, args, env);
  const std::string outPath = outputs_.join("stdout"), errPath = outputs_.join("stderr");

  int pipeFds[2] = {-1, -1};
  if (out == outputSink::unreadPipe && pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  started_ = std::chrono::steady_clock::now();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Only async-signal-safe calls from here on.
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (in < 0 || err < 0 || dup2(in, 0) < 0 || dup2(err, 2) < 0) _exit(126);
    switch (out) {
      case outputSink::captured: {
        int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
        break;
      }
      case outputSink::closed:
        close(1);
        break;
      case outputSink::unreadPipe:
        close(pipeFds[0]);
        if (dup2(pipeFds[1], 1) < 0) _exit(126);
        break;
    }
    // Test frameworks and servers often ignore SIGPIPE; an ignored signal stays ignored across
    // exec, which would hide what the node does about it.
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(program.c_str(), exec.argv(), exec.envp());
    _exit(127);
  }
  if (pipeFds[0] >= 0) {
    close(pipeFds[0]);  // the reader is gone before the node writes anything
    close(pipeFds[1]);
  }
}

nodeProcess::~nodeProcess() {
  if (reaped_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string nodeProcess::commandLine() const { return readFile("/proc/" + std::to_string(pid_) + "/cmdline"); }

void nodeProcess::kill() const {
  if (!reaped_) ::kill(pid_, SIGKILL);
}

nodeExit nodeProcess::wait(std::chrono::milliseconds limit) {
  nodeExit r;
  if (reaped_) throw std::logic_error("nodeProcess waited for twice");
  const auto deadline = started_ + limit;
  int status = 0;
  rusage usage{};
  for (;;) {
    pid_t got = wait4(pid_, &status, WNOHANG, &usage);
    if (got == pid_) break;
    if (got < 0 && errno != EINTR) throw std::runtime_error("wait4 failed");
    if (std::chrono::steady_clock::now() >= deadline && !r.TimedOut) {
      r.TimedOut = true;
      ::kill(pid_, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  reaped_ = true;
  r.Took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
  r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.Signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  r.PeakMemoryKiB = usage.ru_maxrss;
  r.Stdout = readFile(outputs_.join("stdout"));
  r.Stderr = readFile(outputs_.join("stderr"));
  return r;
}

}  // namespace sarnik::support::testing
