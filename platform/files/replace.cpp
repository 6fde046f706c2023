// Whole-file replacement through a temporary file that is always created anew.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/files/fault.h"
#include "platform/files/files.h"

namespace sarnik::files {
namespace {

// The directory entry of a rename is on disk only once the directory itself is synced.
int syncDirectoryOf(const std::string& path) {
  const std::string dir = dirName(path);
  fileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  return ::fsync(fd.get()) == 0 ? 0 : errno;
}

}  // namespace

Result<replacement> replacement::create(std::string path, std::string tempPath, mode_t mode) {
  // Whatever a crashed run or someone else left at the temporary name goes first: a link there
  // would otherwise carry the data (a secret, perhaps) into its target, and a stale file could
  // keep modes wider than `mode`. unlink removes a link itself, never its target.
  if (::unlink(tempPath.c_str()) != 0 && errno != ENOENT) return errorFromErrno("remove leftover", tempPath, errno);
  if (int err = detail::injectedFault("open", tempPath)) return errorFromErrno("open", tempPath, err);
  // O_EXCL with O_CREAT also refuses a link planted between the unlink and this open.
  int fd;
  do {
    fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errorFromErrno("open", tempPath, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(tempPath.c_str());
    return errorFromErrno("stat", tempPath, err);
  }
  replacement r;
  r.device_ = st.st_dev;
  r.inode_ = st.st_ino;
  r.path_ = std::move(path);
  r.temp_ = std::move(tempPath);
  r.fd_ = fileDescriptor(fd);
  r.pending_ = true;
  return r;
}

replacement::replacement(replacement&& other) noexcept
    : path_(std::move(other.path_)),
      temp_(std::move(other.temp_)),
      fd_(std::move(other.fd_)),
      device_(other.device_),
      inode_(other.inode_),
      pending_(std::exchange(other.pending_, false)),
      reserved_(other.reserved_) {}

replacement::~replacement() {
  fd_ = fileDescriptor();
  // Created by this object and never put in place: nobody else wants it.
  if (pending_) ::unlink(temp_.c_str());
}

Error replacement::write(std::string_view data) {
  if (int err = writeAll(fd_.get(), data)) return errorFromErrno("write", temp_, err);
  return {};
}

Error replacement::reserve(size_t bytes) {
  // Written rather than fallocate()d: every file system takes a write, and a full one refuses it
  // here and now (delayed allocation reports it at the latest on the flush).
  const std::string zeros(bytes, '\0');
  if (int err = writeAll(fd_.get(), zeros)) return errorFromErrno("write", temp_, err);
  if (::fsync(fd_.get()) != 0) return errorFromErrno("sync", temp_, errno);
  if (::lseek(fd_.get(), 0, SEEK_SET) != 0) return errorFromErrno("seek", temp_, errno);
  reserved_ = true;
  return {};
}

Error replacement::copyFrom(const std::string& source) {
  fileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return errorFromErrno("open", source, errno);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errorFromErrno("read", source, errno);
    }
    if (n == 0) return {};
    if (auto err = write(std::string_view(buf, static_cast<size_t>(n)))) return err;
  }
}

Error replacement::setMode(mode_t mode) {
  if (int err = detail::injectedFault("chmod", temp_)) return errorFromErrno("chmod", temp_, err);
  if (::fchmod(fd_.get(), mode) != 0) return errorFromErrno("chmod", temp_, errno);
  return {};
}

Error replacement::close() {
  if (!fd_.valid()) return {};
  if (reserved_) {
    const off_t end = ::lseek(fd_.get(), 0, SEEK_CUR);
    if (end < 0 || ::ftruncate(fd_.get(), end) != 0) return errorFromErrno("truncate", temp_, errno);
  }
  // The data reaches the disk before the rename can, so that a crash never leaves an empty or
  // partial file under the final name.
  if (::fsync(fd_.get()) != 0) return errorFromErrno("sync", temp_, errno);
  // close() is not retried on EINTR on Linux: the descriptor is gone either way.
  if (::close(fd_.release()) != 0 && errno != EINTR) return errorFromErrno("close", temp_, errno);
  return {};
}

Error replacement::commit() {
  if (auto err = close()) return err;
  if (auto err = renameFile(temp_, path_)) return err;
  pending_ = false;
  if (int err = syncDirectoryOf(path_)) return errorFromErrno("sync", dirName(path_), err);
  return {};
}

Error replaceFile(const std::string& path, std::string_view data, mode_t mode) {
  Result<replacement> out = replacement::create(path, path + ".tmp", mode);
  if (!out) return out.error();
  if (auto err = out->write(data)) return err;
  return out->commit();
}

}  // namespace sarnik::files
