/*
 * Helpers for tests of the node binary: a self-removing scratch directory, file probes, and
 * running a program with a fixed environment while collecting its exit status and output. runNode
 * sets a default PATH and goes through runProgram, which forks, wires three pipes to the child and
 * polls them until both outputs close. nodeBinary and sharedDir let environment variables replace
 * paths fixed at build time.
 */
#include "tests/support/support.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

namespace fs = std::filesystem;

tempDir::tempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp; mkdtemp replaces the six X characters in place,
  // so tmpl then holds the created name.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/sarnik-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

tempDir::~tempDir() {
  std::error_code ec;
  // Make everything writable again so that tests may take permissions away.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
  }
  // The root is not an entry of the iterator, so it gets its own chmod.
  chmod(path_.c_str(), 0700);
  fs::remove_all(path_, ec);
}

std::string tempDir::writeFile(const std::string& rel, const std::string& content, mode_t mode) const {
  std::string p = join(rel);
  fs::create_directories(fs::path(p).parent_path());
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
  }
  // The chmod after the file is closed sets exactly the requested mode, which the umask could
  // otherwise narrow when the stream creates the file.
  chmod(p.c_str(), mode);
  return p;
}

std::string tempDir::writeScript(const std::string& rel, const std::string& content) const {
  return writeFile(rel, content, 0755);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t fileMode(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return 0;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type, so a regular
  // file at 0100644 yields 0644.
  return st.st_mode & 07777;
}

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

std::string nodeBinary() {
  const char* p = std::getenv("SARNIK_NODE_BINARY");
  // An unset or empty SARNIK_NODE_BINARY falls back to the build-time SARNIK_BUILT_NODE path.
  return p != nullptr && *p != '\0' ? p : SARNIK_BUILT_NODE;
}

std::string sharedDir() {
  const char* p = std::getenv("SARNIK_SHARED_DIR");
  return p != nullptr && *p != '\0' ? p : SARNIK_SHARED_FIXTURES;
}

runResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, const std::string& stdinData,
                     const std::string& workDir) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  std::vector<std::string> argvStore{program};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (!workDir.empty() && chdir(workDir.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Feed stdin and drain both outputs without deadlocking.
  runResult r;
  size_t written = 0;
  int inFd = in[1];
  if (stdinData.empty()) {
    close(inFd);
    inFd = -1;
  }
  bool outOpen = true, errOpen = true;
  char buf[65536];
  // Runs until both outputs have closed and stdin is finished or abandoned; polling all three at
  // once keeps a child that fills its output pipe from stalling while the parent still has input
  // to write.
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
        // A write error, such as from a child that closed its stdin, stops the feeding, and the
        // rest of stdinData is dropped.
        if (w < 0 || written == stdinData.size()) {
          close(inFd);
          inFd = -1;
        }
        continue;
      }
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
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
  r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

runResult runNode(const std::vector<std::string>& args, std::map<std::string, std::string> env,
                  const std::string& workDir) {
  // A PATH given by the caller is kept; otherwise PATH names a directory that does not exist, so
  // any program the node looks up by name is not found.
  if (!env.count("PATH")) env["PATH"] = "/nonexistent-sarnik-test-path";
  return runProgram(nodeBinary(), args, env, "", workDir);
}

}  // namespace testing_support
