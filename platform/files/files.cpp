#include "platform/files/files.h"
#include "platform/files/write_all.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/files/fault.h"

namespace sarnik::files {

namespace detail {

int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace detail

namespace {

int openRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

fileDescriptor::~fileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

fileDescriptor& fileDescriptor::operator=(fileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

void fileDescriptor::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Result<std::string> readFile(const std::string& path, size_t maxBytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer, possibly forever.
  // On a regular file it changes nothing.
  fileDescriptor fd(openRetry(path.c_str(), O_RDONLY | O_NONBLOCK));
  if (fd.get() < 0) return errorFromErrno("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errorFromErrno("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return errorFromErrno("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) {
    return Error::of<pathError>("read", path, EINVAL, "not a regular file");
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errorFromErrno("read", path, errno);
    }
    if (n == 0) break;
    if (data.size() + static_cast<size_t>(n) > maxBytes) return errorFromErrno("read", path, EFBIG);
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

Error makeDirs(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errorFromErrno("mkdir", path, ENOTDIR);
  }
  // The parent: trailing slashes, then the last element, then the slashes before it removed.
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  while (i > 0 && path[i - 1] != '/') --i;
  size_t j = i;
  while (j > 1 && path[j - 1] == '/') --j;
  if (j > 0) {
    std::string parent = path.substr(0, j);
    if (parent != "/" && parent != path) {
      if (auto err = makeDirs(parent, mode)) return err;
    }
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have created it meanwhile; a directory there is success.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return errorFromErrno("mkdir", path, err);
  }
  return {};
}

Error renameFile(const std::string& from, const std::string& to) {
  if (int err = detail::injectedFault("rename", from)) return errorFromErrno("rename", from + " " + to, err);
  if (::rename(from.c_str(), to.c_str()) != 0) return errorFromErrno("rename", from + " " + to, errno);
  return {};
}

Error linkFile(const std::string& existing, const std::string& newPath) {
  if (int err = detail::injectedFault("link", existing)) return errorFromErrno("link", existing + " " + newPath, err);
  if (::link(existing.c_str(), newPath.c_str()) != 0) return errorFromErrno("link", existing + " " + newPath, errno);
  return {};
}

Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int err = errno;
  if (err == EISDIR || err == EPERM) {
    if (::rmdir(path.c_str()) == 0) return {};
    if (errno != ENOTDIR) err = errno;
  }
  return errorFromErrno("remove", path, err);
}

namespace {
fileInfo describe(const struct stat& st) {
  return fileInfo{S_ISDIR(st.st_mode), S_ISREG(st.st_mode), static_cast<mode_t>(st.st_mode & 07777),
                  st.st_size,          st.st_dev,          st.st_ino,
                  S_ISLNK(st.st_mode)};
}
}  // namespace

Result<fileInfo> statFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errorFromErrno("stat", path, errno);
  return describe(st);
}

Result<fileInfo> statLink(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errorFromErrno("lstat", path, errno);
  return describe(st);
}

namespace {

// Removes a symbolic link at path, and nothing else. The check and the removal happen under a
// lock on the directory, so that two runs repairing the same name cannot remove a lock file that
// the other has just created in the link's place.
Error removeLink(const std::string& path) {
  const std::string dir = dirName(path);
  fileDescriptor dirFd(openRetry(dir.c_str(), O_RDONLY | O_DIRECTORY));
  if (dirFd.get() < 0) return errorFromErrno("open", dir, errno);
  while (::flock(dirFd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return errorFromErrno("lock", dir, errno);
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return errorFromErrno("remove", path, errno);
  }
  return {};
}

}  // namespace

mode_t creationMask() {
  // The kernel reports the mask in /proc/self/status; umask() itself can only be read by
  // setting it, which would race with files created meanwhile by other threads.
  if (Result<std::string> status = readFile("/proc/self/status", 1 << 20)) {
    const size_t at = status->find("\nUmask:");
    if (at != std::string::npos) {
      size_t i = at + 7;
      while (i < status->size() && ((*status)[i] == '\t' || (*status)[i] == ' ')) ++i;
      mode_t mask = 0;
      bool any = false;
      for (; i < status->size() && (*status)[i] >= '0' && (*status)[i] <= '7'; ++i, any = true) {
        mask = static_cast<mode_t>(mask * 8 + static_cast<mode_t>((*status)[i] - '0'));
      }
      if (any) return mask & 0777;
    }
  }
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

namespace {
Result<fileDescriptor> lockOpened(fileDescriptor fd, const std::string& lockPath, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return errorFromErrno("lock", lockPath, errno);
    if (std::chrono::steady_clock::now() >= deadline) return errorFromErrno("lock", lockPath, EWOULDBLOCK);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fd;
}
}  // namespace

bool isLockBusy(const Error& err) {
  const pathError* p = err.find<pathError>();
  return p != nullptr && p->Op == "lock" && p->Errno == EWOULDBLOCK;
}

Result<fileDescriptor> lockFile(const std::string& lockPath, std::chrono::milliseconds wait) {
  // O_NOFOLLOW: a link planted at the lock's name must not make the node create or open the
  // link's target; the link is replaced by a lock file of the node's own. O_NONBLOCK: a FIFO
  // there must not hold the run in open().
  const int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK;
  fileDescriptor fd(openRetry(lockPath.c_str(), flags, 0600));
  if (fd.get() < 0 && errno == ELOOP) {
    if (auto err = removeLink(lockPath)) return err;
    fd = fileDescriptor(openRetry(lockPath.c_str(), flags, 0600));
  }
  if (fd.get() < 0) return errorFromErrno("lock", lockPath, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errorFromErrno("lock", lockPath, errno);
  if (!S_ISREG(st.st_mode)) return Error::of<pathError>("lock", lockPath, EINVAL, "not a regular file");
  return lockOpened(std::move(fd), lockPath, wait);
}

Result<fileDescriptor> lockDirectory(const std::string& dir, std::chrono::milliseconds wait) {
  fileDescriptor fd(openRetry(dir.c_str(), O_RDONLY | O_DIRECTORY));
  if (fd.get() < 0) return errorFromErrno("open", dir, errno);
  return lockOpened(std::move(fd), dir, wait);
}

Result<std::string> executablePath() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return errorFromErrno("readlink", "/proc/self/exe", errno);
  std::string p(buf, static_cast<size_t>(n));
  constexpr std::string_view deleted = " (deleted)";
  if (p.size() >= deleted.size() && p.compare(p.size() - deleted.size(), deleted.size(), deleted) == 0) {
    p.resize(p.size() - deleted.size());
  }
  return p;
}

Result<std::string> resolveLinks(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return errorFromErrno("realpath", path, errno);
  std::string s(r);
  std::free(r);
  return s;
}

Result<std::string> absolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return cleanPath(path);
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return errorFromErrno("getwd", "", errno);
  std::string s(cwd);
  std::free(cwd);
  s += '/';
  s += path;
  return cleanPath(s);
}

}  // namespace sarnik::files
