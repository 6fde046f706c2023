#include "platform/files/files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/files/fault.h"

namespace sarnik::files {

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

namespace {

Result<std::string> readRegularFile(const std::string& path, size_t maxBytes, bool ownOnly) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer, possibly forever.
  // On a regular file it changes nothing.
  fileDescriptor fd(openRetry(path.c_str(), O_RDONLY | O_NONBLOCK | (ownOnly ? O_NOFOLLOW : 0)));
  if (fd.get() < 0) return errorFromErrno("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errorFromErrno("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return errorFromErrno("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) {
    return Error::of<pathError>("read", path, EINVAL, "not a regular file");
  }
  if (ownOnly && st.st_uid != ::geteuid()) return Error::of<pathError>("read", path, EPERM, "not owned by this user");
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

}  // namespace

Result<std::string> readFile(const std::string& path, size_t maxBytes) { return readRegularFile(path, maxBytes, false); }

Result<std::string> readOwnFile(const std::string& path, size_t maxBytes) { return readRegularFile(path, maxBytes, true); }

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
                  S_ISLNK(st.st_mode), st.st_nlink};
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

using lockClock = std::chrono::steady_clock;

// A held lock is tried again at this interval, with LOCK_NB: a wait always ends at its deadline.
constexpr auto lockRetry = std::chrono::milliseconds(20);

Error lockUntil(int fd, const std::string& what, lockClock::time_point deadline) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return errorFromErrno("lock", what, errno);
    if (lockClock::now() >= deadline) return errorFromErrno("lock", what, EWOULDBLOCK);
    std::this_thread::sleep_for(lockRetry);
  }
  return {};
}

// Why what lies at a lock's name cannot be the lock (Errno 0: it can). Only a regular file of this
// user's that nobody else can open serves: another user who can open the file can hold a lock on
// it, shared or exclusive, for as long as they like.
struct unfitness {
  int Errno = 0;
  std::string Reason;  // empty: the errno's text
  bool Replaceable = false;
};
unfitness unfit(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return {ELOOP, "a symbolic link", true};
  if (S_ISDIR(st.st_mode)) return {EISDIR, "", false};
  if (!S_ISREG(st.st_mode)) return {EINVAL, "not a regular file", false};
  if (st.st_uid != ::geteuid()) return {EPERM, "owned by user " + std::to_string(st.st_uid), true};
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return {EPERM, std::string("open to other users (mode ") + mode + ")", true};
  }
  return {};
}

// Removes an unfit lock file so that a fit one can take its name. Two runs that found the same
// unfit file take turns on the folder (a wait bounded like the lock's), and each removes only
// what is still unfit: the later one must not remove the lock file the earlier one has just made.
Error removeUnfit(const std::string& lockPath, lockClock::time_point deadline) {
  const std::string dir = dirName(lockPath);
  fileDescriptor dirFd(openRetry(dir.c_str(), O_RDONLY | O_DIRECTORY));
  if (dirFd.get() < 0) return errorFromErrno("open", dir, errno);
  if (Error err = lockUntil(dirFd.get(), dir, deadline)) return err;
  struct stat st {};
  if (::lstat(lockPath.c_str(), &st) != 0) return {};
  if (unfit(st).Errno == 0) return {};
  if (::unlink(lockPath.c_str()) != 0 && errno != ENOENT) return errorFromErrno("remove", lockPath, errno);
  return {};
}

}  // namespace

bool isModeUnsupported(const Error& err) {
  const pathError* p = err.find<pathError>();
  // EPERM: the kernel's FAT driver refuses modes it cannot store; the node owns the files it
  // changes, so that is the only reason left.
  return p != nullptr && p->Op == "chmod" &&
         (p->Errno == ENOSYS || p->Errno == EOPNOTSUPP || p->Errno == ENOTSUP || p->Errno == EPERM);
}

bool isLinkUnsupported(const Error& err) {
  const pathError* p = err.find<pathError>();
  // EPERM: a file system without hard links, or fs.protected_hardlinks against a file of another
  // user; EMLINK: a file at its file system's limit of names.
  return p != nullptr && p->Op == "link" &&
         (p->Errno == EPERM || p->Errno == EOPNOTSUPP || p->Errno == ENOTSUP || p->Errno == ENOSYS ||
          p->Errno == EMLINK);
}

bool isLockBusy(const Error& err) {
  const pathError* p = err.find<pathError>();
  return p != nullptr && p->Op == "lock" && p->Errno == EWOULDBLOCK;
}

Result<fileDescriptor> lockFile(const std::string& lockPath, std::chrono::milliseconds wait) {
  const auto deadline = lockClock::now() + wait;
  // A name that changes hands between the look and the lock is looked at again, a few times.
  for (int round = 0; round < 5; round++) {
    // O_NOFOLLOW: a link planted at the lock's name never makes the node open or create its
    // target. O_NONBLOCK: a FIFO there never holds the run in open(). Read access is all that
    // flock needs.
    fileDescriptor fd(openRetry(lockPath.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600));
    const int openErr = fd.valid() ? 0 : errno;
    struct stat st {};
    if (fd.valid() ? ::fstat(fd.get(), &st) != 0 : ::lstat(lockPath.c_str(), &st) != 0) {
      return errorFromErrno("lock", lockPath, openErr != 0 ? openErr : errno);
    }
    const unfitness why = unfit(st);
    if (why.Errno == 0) {
      if (!fd.valid()) return errorFromErrno("lock", lockPath, openErr);
      if (Error err = lockUntil(fd.get(), lockPath, deadline)) return err;
      // A lock on a file that no longer has the lock's name (removed, or replaced by a run that
      // found it unfit) is no lock.
      struct stat now {};
      if (::lstat(lockPath.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) return fd;
      continue;
    }
    // An unfit file is made anew where this user may remove it: the leftover of a run as another
    // user (root's, by sudo) in the user's own folder, a file that others could open, a link.
    // Elsewhere (another user's file in a sticky folder) it is refused, and so is a directory or
    // any other kind of file.
    const std::string reason = why.Reason.empty() ? reasonText(why.Errno) : why.Reason;
    if (!why.Replaceable) return Error::of<pathError>("lock", lockPath, why.Errno, reason);
    if (Error err = removeUnfit(lockPath, deadline)) {
      if (isLockBusy(err)) {
        return Error::of<pathError>("lock", lockPath, EWOULDBLOCK,
                                    reason + ", not replaced while another process holds a lock on its folder");
      }
      const pathError* cause = err.find<pathError>();
      const int code = cause != nullptr ? cause->Errno : why.Errno;
      return Error::of<pathError>("lock", lockPath, code, reason + " and cannot be replaced (" + reasonText(code) + ")");
    }
  }
  return Error::of<pathError>("lock", lockPath, EBUSY, "replaced by other processes again and again");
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
