#include "apps/worker-node/server/credentials.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/files/files.h"

namespace sarnik {
namespace {

// How long a write waits for another run that is writing the same file.
constexpr auto lockWait = std::chrono::seconds(10);

// An open file descriptor closed on every way out.
class fileHandle {
 public:
  explicit fileHandle(int fd) : fd_(fd) {}
  ~fileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  fileHandle(const fileHandle&) = delete;
  fileHandle& operator=(const fileHandle&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Overlapping runs (a manual run beside a scheduled one; cron does not wait for the previous
// run) would otherwise share the temporary file. An advisory lock on "<path>.lock" makes their
// writes take turns; the kernel releases it if a run dies.
Result<int> lockFor(const std::string& path) {
  std::string lockPath = path + ".lock";
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return files::errorFromErrno("open", lockPath, errno);
  fileHandle handle(fd);
  auto deadline = std::chrono::steady_clock::now() + lockWait;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return files::errorFromErrno("lock", lockPath, errno);
    if (std::chrono::steady_clock::now() >= deadline) return files::errorFromErrno("lock", lockPath, EWOULDBLOCK);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return handle.release();
}

Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return files::errorFromErrno("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

}  // namespace

Result<std::string> credentialPath(const std::string& option) {
  if (!option.empty()) return option;
  std::string dir;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  if (xdg != nullptr && *xdg != '\0') {
    if (xdg[0] != '/') return Error::make("path in $XDG_CONFIG_HOME is relative");
    dir = xdg;
  } else if (home != nullptr && *home != '\0') {
    dir = std::string(home) + "/.config";
  } else {
    return Error::make("neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
  return files::joinPath({dir, "sarnik", "node.json"});
}

Result<credentials> readCredentials(const std::string& path) {
  Result<std::string> data = files::readFile(path, 1 << 20);
  if (!data) {
    if (files::isNotExist(data.error())) return credentials{};
    return data.error();
  }
  credentials creds;
  if (auto err = json::decode(*data, creds)) return err;
  return creds;
}

Error writeCredentials(const std::string& path, const credentials& creds) {
  if (auto err = files::makeDirs(files::dirName(path), 0700)) return err;
  std::string text = json::encodeIndented(creds);
  text += '\n';

  Result<int> lock = lockFor(path);
  if (!lock) return lock.error();
  fileHandle lockHandle(*lock);

  std::string tmp = path + ".tmp";
  fileHandle out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.get() < 0) return files::errorFromErrno("open", tmp, errno);
  // A stale temporary file may carry wider permissions; the token must never be readable by
  // others, so the mode is narrowed before the token is written.
  struct stat st {};
  if (::fstat(out.get(), &st) != 0) return files::errorFromErrno("stat", tmp, errno);
  if ((st.st_mode & 0177) != 0 && ::fchmod(out.get(), st.st_mode & 0600) != 0)
    return files::errorFromErrno("chmod", tmp, errno);
  if (auto err = writeAll(out.get(), text, tmp)) return err;
  if (::close(out.release()) != 0) return files::errorFromErrno("close", tmp, errno);
  return files::renameFile(tmp, path);
}

}  // namespace sarnik
