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

#include "platform/error/error.h"

namespace sarnik::files {

// Payload of every file-system error: the operation word, the path and errno. Its text is
// "<op> <path>: <reason>" with the reason in lower case, e.g. "open /x: permission denied".
struct pathError : ErrorPayload {
  pathError(std::string op, std::string path, int err) : Op(std::move(op)), Path(std::move(path)), Errno(err) {}
  std::string Op;
  std::string Path;
  int Errno;
  std::string text() const override;
};

Error errorFromErrno(std::string op, std::string path, int err);
// The lower-case reason text for an errno value ("no such file or directory").
std::string reasonText(int err);

bool isNotExist(const Error& err);  // the chain's file-system error is ENOENT

// Whole-file read; at most maxBytes (an error beyond that).
Result<std::string> readFile(const std::string& path, size_t maxBytes = 64u << 20);

// Create or truncate, write everything, close. A new file gets `mode` under the umask; an
// existing file keeps its mode.
Error writeFile(const std::string& path, std::string_view data, mode_t mode);

// Create dir and its missing parents with `mode` (under the umask); existing ones are kept.
Error makeDirs(const std::string& path, mode_t mode);

// Errors read "rename <from> <to>: <reason>".
Error renameFile(const std::string& from, const std::string& to);
// A second name for a file; errors read "link <existing> <newPath>: <reason>".
Error linkFile(const std::string& existing, const std::string& newPath);
// A file, a link or an empty directory.
Error removeFile(const std::string& path);
// Permission bits set exactly, whatever the umask.
Error changeMode(const std::string& path, mode_t mode);

// What stat (following symbolic links) reports about a path.
struct fileInfo {
  bool IsDir = false;
  bool IsRegular = false;
  mode_t Mode = 0;  // permission bits
  off_t Size = 0;
  dev_t Device = 0;  // Device and Inode together name the file itself, whatever its path
  ino_t Inode = 0;
  bool IsLink = false;  // only from statLink
};
Result<fileInfo> statFile(const std::string& path);
// The path itself: a symbolic link is described, not followed.
Result<fileInfo> statLink(const std::string& path);

// Every byte of `from` into `to`, created or truncated with `mode` under the umask; both files
// are closed on every way out. A failed copy may leave a partial `to` for the caller to remove;
// when opening either file failed, the error's Op is "open" and `to` was not touched.
Error copyFile(const std::string& from, const std::string& to, mode_t mode);

// Whole-file replacement: data goes to `path` + ".tmp" (created with `mode` under the umask; a
// stale temporary file keeps its mode but loses any bits beyond `mode` before data is written),
// which is then renamed over `path`. Readers see the old or the new file, never a mix.
Error replaceFile(const std::string& path, std::string_view data, mode_t mode);

// A file that did not exist: created exclusively (a file, directory or link already at `path`
// fails with "file exists" and is left alone, so nothing is ever written through a link), readable
// and writable by the owner alone while data goes in, flushed to the disk, then given exactly
// `mode` whatever the umask. When a step after the creation fails, the file is removed again.
// Errors read "<op> <path>: <reason>" with op open, write, sync, chmod or close.
Error createFile(const std::string& path, std::string_view data, mode_t mode);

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

// An exclusive advisory lock (flock) on `lockPath`, created 0600 when missing, waited for up to
// `wait`. It lasts while the returned descriptor is open; the kernel drops it if the process dies.
Result<fileDescriptor> lockFile(const std::string& lockPath, std::chrono::milliseconds wait);

// The same lock on a directory itself: nothing is created, and read access to it suffices.
Result<fileDescriptor> lockDirectory(const std::string& dir, std::chrono::milliseconds wait);

// Tests only: called before renameFile, linkFile and createFile touch the file system, with the
// operation word ("rename", "link", "open") and the first path; a non-zero errno it returns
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
