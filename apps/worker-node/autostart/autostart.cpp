#include "apps/worker-node/autostart/autostart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "apps/worker-node/autostart/autostart_linux.h"
#include "platform/files/files.h"

namespace sarnik {

namespace {

// Closes a descriptor on every way out of the copy.
class fdCloser {
 public:
  explicit fdCloser(int fd) : fd_(fd) {}
  ~fdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  fdCloser(const fdCloser&) = delete;
  fdCloser& operator=(const fdCloser&) = delete;

 private:
  int fd_;
};

Error copyAll(int from, const std::string& fromPath, int to, const std::string& toPath) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t got = ::read(from, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      return files::errorFromErrno("read", fromPath, errno);
    }
    if (got == 0) return {};
    for (ssize_t done = 0; done < got;) {
      ssize_t put = ::write(to, buf + done, static_cast<size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return files::errorFromErrno("write", toPath, errno);
      }
      done += put;
    }
  }
}

}  // namespace

Error ensureAutostart() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Error::make("$HOME is not defined");
  const std::string target = files::joinPath({home, ".local", "lib", "sarnik", "sarnik-node"});
  if (auto err = installCurrentExecutable(target)) return err;
  return installUserTimer(home, target);
}

Error installCurrentExecutable(const std::string& target) {
  Result<std::string> exe = files::executablePath();
  if (!exe) return exe.error();
  if (Result<std::string> resolved = files::resolveLinks(*exe)) exe = std::move(resolved);
  Result<std::string> source = files::absolutePath(*exe);
  if (!source) return source.error();
  Result<std::string> dest = files::absolutePath(target);
  if (!dest) return dest.error();
  // Started as the installed copy: nothing to copy. Links of the target are deliberately not
  // resolved here; the look-up below covers a link that leads to the running file.
  if (files::cleanPath(*source) == files::cleanPath(*dest)) return {};

  // Anything already at the target counts as installed: the self-update keeps that copy current.
  Result<files::fileInfo> existing = files::statFile(*dest);
  if (existing) return {};
  if (!files::isNotExist(existing.error())) return existing.error();

  if (auto err = files::makeDirs(files::dirName(*dest), 0700)) return err;

  int in = ::open(source->c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return files::errorFromErrno("open", *source, errno);
  fdCloser closeIn(in);

  // A stale temporary file from an interrupted install is truncated and reused.
  const std::string temp = *dest + ".installing";
  int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
  if (out < 0) return files::errorFromErrno("open", temp, errno);
  Error copyErr = copyAll(in, *source, out, temp);
  int closeErrno = ::close(out) == 0 ? 0 : errno;
  if (!copyErr && closeErrno != 0) copyErr = files::errorFromErrno("close", temp, closeErrno);
  // The creation mode went through the umask; the installed copy must be runnable by its owner.
  if (!copyErr) copyErr = files::changeMode(temp, 0700);
  if (!copyErr) copyErr = files::renameFile(temp, *dest);
  if (copyErr) {
    (void)files::removeFile(temp);
    return copyErr;
  }
  return {};
}

}  // namespace sarnik
