/*
 * Starts a program in a forked child with stdin, stdout and stderr on three pipes and an
 * environment made only of the given map, then feeds the input and collects both outputs until
 * they close and the child is reaped. execArguments is built in the parent before fork, so the
 * child calls only dup2, chdir, execve and _exit. The parent's poll loop serves whichever pipe is
 * ready.
 */
#include "tests/support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace sarnik::support::testing {

execArguments::execArguments(const std::string& program, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env) {
  args_.push_back(program);
  args_.insert(args_.end(), args.begin(), args.end());
  for (const auto& [k, v] : env) env_.push_back(k + "=" + v);
  // Pointers are taken only once args_ and env_ are complete, since a later push_back could
  // reallocate and move the strings they point into; copying is deleted for the same reason.
  for (auto& a : args_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
  for (auto& e : env_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
}

runResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, const std::string& stdinData,
                     const std::string& workDir) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  execArguments exec(program, args, env);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Exit code 126 tells the caller that chdir failed and 127 that execve failed; both appear in
    // runResult::Status.
    if (!workDir.empty() && chdir(workDir.c_str()) != 0) _exit(126);
    execve(program.c_str(), exec.argv(), exec.envp());
    _exit(127);
  }
  // The parent drops its copies of the child's pipe ends, or reads on out[0] and err[0] would
  // never see end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Feed stdin and drain both outputs without deadlocking.
  runResult r;
  size_t written = 0;
  int inFd = in[1];
  // With no input the write end is closed at once, so the child reads end of file straight away.
  if (stdinData.empty()) {
    close(inFd);
    inFd = -1;
  }
  bool outOpen = true, errOpen = true;
  char buf[65536];
  while (outOpen || errOpen || inFd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (outOpen) fds[n++] = {out[0], POLLIN, 0};
    if (errOpen) fds[n++] = {err[0], POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; i++) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == inFd) {
        ssize_t w = write(inFd, stdinData.data() + written, stdinData.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 || written == stdinData.size()) {
          close(inFd);
          inFd = -1;
        }
        continue;
      }
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      // Zero means the child closed that stream; an error is treated the same way, and the stream
      // is left out of later polls.
      if (got <= 0) {
        if (fds[i].fd == out[0]) outOpen = false; else errOpen = false;
        continue;
      }
      (fds[i].fd == out[0] ? r.Stdout : r.Stderr).append(buf, static_cast<size_t>(got));
    }
  }
  close(out[0]);
  close(err[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A normal exit(3) gives 3; death by a signal gives -1.
  r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace sarnik::support::testing
