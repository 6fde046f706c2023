#pragma once
// The file system, with errors that read "<op> <path>: <reason>".
//
//   Result<std::string> data = files::readFile("/etc/hostname");
//   if (!data && files::isNotExist(data.error())) ...
//   if (auto err = files::makeDirs("/home/u/.config/sarnik", 0700)) return err;
//   files::cleanPath("a//b/../c/") == "a/c"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <utility>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/error/errno.h"
#include "platform/error/error.h"

namespace sarnik::files {

// File-system errors are errno errors (platform/error/errno.h): "<op> <path>: <reason>".
using ::sarnik::errorFromErrno;
using ::sarnik::isNotExist;
using ::sarnik::pathError;
using ::sarnik::reasonText;

// Whole-file read; at most maxBytes (an error beyond that). Only a regular file is read (links
// followed): a FIFO, a device or a directory is an error naming the path, and opening never waits
// for a writer or a device.
Result<std::string> readFile(const std::string& path, size_t maxBytes = 64u << 20);

// The same for a file that must be this user's own: a link at path is not followed, and a file
// of another owner is refused ("read <path>: not owned by this user").
Result<std::string> readOwnFile(const std::string& path, size_t maxBytes);

// Writes all of data to fd, resuming after short writes and interruptions; 0, or errno on failure.
//
//   if (int err = files::writeAll(fd, data)) return files::errorFromErrno("write", path, err);
int writeAll(int fd, std::string_view data);

// Create dir and its missing parents with `mode` (under the umask); existing ones are kept.
Error makeDirs(const std::string& path, mode_t mode);

// Errors read "rename <from> <to>: <reason>".
Error renameFile(const std::string& from, const std::string& to);
// A second name for a file; errors read "link <existing> <newPath>: <reason>".
Error linkFile(const std::string& existing, const std::string& newPath);
// A file, a link or an empty directory.
Error removeFile(const std::string& path);

// What stat (following symbolic links) reports about a path.
struct fileInfo {
  bool IsDir = false;
  bool IsRegular = false;
  mode_t Mode = 0;  // permission bits
  off_t Size = 0;
  dev_t Device = 0;  // Device and Inode together name the file itself, whatever its path
  ino_t Inode = 0;
  bool IsLink = false;  // only from statLink
  nlink_t Links = 0;     // names the file has
};
Result<fileInfo> statFile(const std::string& path);
// The path itself: a symbolic link is described, not followed.
Result<fileInfo> statLink(const std::string& path);


// The error of a chmod is the file system's: it keeps no permission bits (FAT, some FUSE file
// systems), so its files have the mode it gives them.
bool isModeUnsupported(const Error& err);

// The error of a link is the file system's or the system's refusal of hard links altogether (FAT,
// fs.protected_hardlinks), not a problem of the paths named.
bool isLinkUnsupported(const Error& err);

// The process's file-mode creation mask, read without changing it.
mode_t creationMask();

// An open file descriptor, closed on every way out unless released.
class fileDescriptor {
 public:
  explicit fileDescriptor(int fd = -1) : fd_(fd) {}
  ~fileDescriptor();
  fileDescriptor(fileDescriptor&& other) noexcept : fd_(other.release()) {}
  fileDescriptor& operator=(fileDescriptor&& other) noexcept;
  fileDescriptor(const fileDescriptor&) = delete;
  fileDescriptor& operator=(const fileDescriptor&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and takes fd.
  void reset(int fd = -1);

 private:
  int fd_;
};

// A file that takes the place of `path` in one step once it is complete, and never writes
// through a link: whatever lies at `tempPath` is removed (a link itself, not its target; a
// leftover that cannot be removed is an error naming it, and `path` stays as it was), the
// temporary file is created anew (exclusively, not following links, `mode` under the umask),
// filled, flushed to disk, renamed over `path`, and the directory flushed too. Readers find the
// old or the new file, never a mix; after a crash at most the temporary file is left over.
// Writers that may overlap must take turns (lockFile), as they share the temporary name.
//
//   Result<files::replacement> out = files::replacement::create(path, path + ".tmp", 0600);
//   if (!out) return out.error();
//   if (auto err = out->write(data)) return err;
//   return out->commit();
//
// Dropped without a successful commit, it removes the temporary file.
class replacement {
 public:
  [[nodiscard]] static Result<replacement> create(std::string path, std::string tempPath, mode_t mode);
  replacement(replacement&& other) noexcept;
  replacement& operator=(replacement&&) = delete;
  ~replacement();

  [[nodiscard]] Error write(std::string_view data);
  // Takes room for `bytes` on disk now, by writing and flushing them, so that writing up to that
  // much later cannot fail for want of space. Later writes start at the beginning again, and the
  // file is cut to what they wrote when it is closed.
  [[nodiscard]] Error reserve(size_t bytes);
  // Every byte of the file at `source`.
  [[nodiscard]] Error copyFrom(const std::string& source);
  // Permission bits set exactly, whatever the umask.
  [[nodiscard]] Error setMode(mode_t mode);
  // Flushes the data to disk and closes the temporary file, which can then be read or run under
  // tempPath() before it takes its place; nothing can be written after it.
  [[nodiscard]] Error close();
  [[nodiscard]] Error commit();
  const std::string& tempPath() const { return temp_; }
  // The file created, by device and inode: whatever was put at tempPath() since is another file.
  dev_t device() const { return device_; }
  ino_t inode() const { return inode_; }

 private:
  replacement() = default;
  std::string path_;
  std::string temp_;
  fileDescriptor fd_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool pending_ = false;  // the temporary file exists and is this object's
  bool reserved_ = false;  // room was taken: the file is cut to the data on close
};

// A whole file replaced with data through replacement, the temporary file being `path` + ".tmp".
[[nodiscard]] Error replaceFile(const std::string& path, std::string_view data, mode_t mode);

// An exclusive advisory lock (flock) on `lockPath`, a regular file of this user's that nobody else
// can open, created 0600 when missing; held elsewhere, it is tried again until `wait` has passed.
// It lasts while the returned descriptor is open; the kernel drops it if the process dies. What
// cannot serve is made anew where this user may remove it (a link, never followed; another
// user's file; a file open to group or others), and refused otherwise, as is a directory or a
// FIFO. Every error reads "lock <path>: <reason>".
Result<fileDescriptor> lockFile(const std::string& lockPath, std::chrono::milliseconds wait);

// The error of lockFile is another holder's lock, kept for the whole wait (not
// a lock that cannot be had at all, such as on a file system without locks).
bool isLockBusy(const Error& err);

// Tests only: called before renameFile, linkFile, replacement::create and replacement::setMode
// touch the file system, with the operation word ("rename", "link", "open", "chmod") and the first
// path; a non-zero errno it returns
// fails that call as if the system had refused it. Set it while no other thread uses this
// facility; an empty function removes it.
void setFaultForTesting(std::function<int(std::string_view op, const std::string& path)> hook);

// The running executable (the target of /proc/self/exe, " (deleted)" removed).
Result<std::string> executablePath();

// Lexical cleaning: repeated "/" merged, "." dropped, ".." resolved, no trailing "/"; "" -> ".".
std::string cleanPath(std::string_view path);
// Elements joined with "/" and cleaned; empty elements skipped.
std::string joinPath(std::initializer_list<std::string_view> parts);
std::string dirName(std::string_view path);
// Absolute and cleaned, relative to the working directory.
Result<std::string> absolutePath(std::string_view path);
// Symbolic links resolved (realpath).
Result<std::string> resolveLinks(const std::string& path);

}  // namespace sarnik::files
