// The replacement of the running executable by a verified release.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>

#include "apps/worker-node/node_paths.h"
#include "apps/worker-node/update/update.h"
#include "platform/files/files.h"

namespace sarnik {
namespace {

// How long a run waits for another one that is replacing the same executable: downloading,
// writing and starting even the largest release takes far less.
constexpr auto lockWait = std::chrono::seconds(10);

// The new executable's permissions: those of the file it replaces, so that a release keeps what
// the operator gave the executable (0755 for others to run it, 0700 to keep it private) whatever
// the umask or a leftover update file holds. Never writable by group or others, since the
// schedule runs this file, never set-id, and always executable by its owner, since a node that
// cannot start cannot update itself either. The update file has them from its creation on.
mode_t updateMode(mode_t replaced) {
  return static_cast<mode_t>((replaced & 0777 & ~(S_IWGRP | S_IWOTH)) | S_IXUSR);
}

}  // namespace

stagedUpdate::stagedUpdate(files::fileDescriptor lock, files::replacement file, const runningExecutable& exe,
                           std::optional<mode_t> mode)
    : lock_(std::move(lock)), file_(std::move(file)), exe_(exe), mode_(mode), updatePath_(file_.tempPath()) {}

Result<std::optional<stagedUpdate>> stagedUpdate::begin(const runningExecutable& exe) {
  const std::string& path = exe.Path;
  // Two runs replacing the same executable take turns. The lock is a file of the owner's that
  // only the owner can open: a lock on the folder itself could be held by any user who can read
  // it. A lock that cannot be had, for whatever reason, ends the step: without it an overlapping
  // run's start step removes and recreates the update file while this run checks it, and this
  // run would then rename that still-empty file over the path.
  Result<files::fileDescriptor> lock = files::lockFile(updateLockPath(path), lockWait);
  if (!lock) return lock.error();
  // A run that finds another file at the path (or none) was overtaken by another run: replacing
  // again would push the release that run just installed aside, or remove the only copy left.
  Result<files::fileInfo> now = files::statFile(path);
  if (!now) {
    if (files::isNotExist(now.error())) return std::optional<stagedUpdate>();
    return Error::wrap("write update", now.error());
  }
  if (now->Device != exe.Device || now->Inode != exe.Inode) return std::optional<stagedUpdate>();

  // A backup of another user's (the leftover of a run by sudo, another user's file in a sticky
  // folder) would fail the backup after every download: it is removed now, and one that cannot be
  // removed ends the step before anything is fetched. A leftover update file gets the same
  // treatment from the creation below.
  const std::string previous = previousPath(path);
  if (struct stat st {}; ::lstat(previous.c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
    if (Error err = files::removeFile(previous)) return Error::wrap("backup current executable", err);
  }

  // A fresh file each time: a leftover is removed rather than truncated, so a link there is never
  // written through and a descriptor that someone kept open on it cannot change the new release.
  const mode_t mode = updateMode(now->Mode);
  Result<files::replacement> file = files::replacement::create(path, updateFilePath(path), mode);
  if (!file) return Error::wrap("write update", file.error());
  // A file system without modes (FAT) gives every file the same: the release installs with it.
  std::optional<mode_t> kept = mode;
  if (Error err = file->setMode(mode)) {
    if (!files::isModeUnsupported(err)) return Error::wrap("write update", err);
    kept.reset();
  }
  return std::optional<stagedUpdate>(stagedUpdate(std::move(*lock), std::move(*file), exe, kept));
}

Error stagedUpdate::write(std::string_view release) {
  if (Error err = file_.write(release)) return Error::wrap("write update", err);
  if (Error err = file_.close()) return Error::wrap("write update", err);
  return {};
}

namespace {

// The update file is still the one written, under no other name, holding exactly release, and
// carries mode (none: the file system keeps no modes): a release started for its check runs as the
// node's user, and could have rewritten itself, put another file in its place, kept a second name
// to change the installed file by, or opened it to others. What is left between this look and the
// rename is a process of the release that outlived its check, and the check leaves none running.
Error verifyUpdateFile(const std::string& updatePath, const files::replacement& written, std::string_view release,
                       std::optional<mode_t> mode) {
  const Error changed = Error::make("install executable: " + updatePath + " is not the release that was checked");
  files::fileDescriptor fd(::open(updatePath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ELOOP) return changed;
    return Error::wrap("install executable", errorFromErrno("open", updatePath, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::wrap("install executable", errorFromErrno("stat", updatePath, errno));
  if (!S_ISREG(st.st_mode) || st.st_dev != written.device() || st.st_ino != written.inode() || st.st_nlink != 1 ||
      static_cast<size_t>(st.st_size) != release.size()) {
    return changed;
  }
  char buf[65536];
  for (size_t at = 0; at < release.size();) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::wrap("install executable", errorFromErrno("read", updatePath, errno));
    if (n == 0 || std::string_view(buf, static_cast<size_t>(n)) != release.substr(at, static_cast<size_t>(n))) {
      return changed;
    }
    at += static_cast<size_t>(n);
  }
  if (mode && (st.st_mode & 07777) != *mode && ::fchmod(fd.get(), *mode) != 0) {
    return Error::wrap("install executable", errorFromErrno("chmod", updatePath, errno));
  }
  return {};
}

}  // namespace

Error stagedUpdate::backUp(const std::string& previous) const {
  Error linkErr = files::linkFile(exe_.Path, previous);
  if (!linkErr || !files::isLinkUnsupported(linkErr)) return linkErr;
  // No second name to be had: a whole copy, which takes the name only once complete.
  Result<files::fileInfo> current = files::statFile(exe_.Path);
  if (!current) return current.error();
  Result<files::replacement> copy = files::replacement::create(previous, previousTempPath(exe_.Path), 0700);
  if (!copy) return copy.error();
  if (Error err = copy->copyFrom(exe_.Path)) return err;
  if (Error err = copy->setMode(current->Mode); err && !files::isModeUnsupported(err)) return err;
  return copy->commit();
}

Error stagedUpdate::install(std::string_view release) {
  const std::string& path = exe_.Path;
  const std::string previous = previousPath(path);
  // Nothing else replaces the executable while the lock is held; a release under its check could.
  Result<files::fileInfo> now = files::statFile(path);
  if (!now || now->Device != exe_.Device || now->Inode != exe_.Inode) {
    return Error::make("install executable: " + path + " no longer holds the running executable");
  }
  if (Error err = verifyUpdateFile(updatePath_, file_, release, mode_)) return err;
  // The replaced executable keeps a second name before the rename takes the first: the path is
  // never empty, and a kill at any moment leaves the old or the new release there.
  (void)files::removeFile(previous);  // whatever the outcome; the backup reports what matters
  if (Error err = backUp(previous)) return Error::wrap("backup current executable", err);
  if (Error installErr = file_.commit()) {
    // Renamed, but the folder could not be synced: the release is in place, and so is its backup.
    if (Result<files::fileInfo> left = files::statLink(updatePath_); !left && files::isNotExist(left.error())) {
      return Error::wrap("install executable", installErr);
    }
    // The path still holds the old release; the step back only takes the backup away again.
    if (Error stepBackErr = files::removeFile(previous)) {
      return Error::withCause("install executable: " + installErr.text() + " (step back failed: " +
                                  stepBackErr.text() + ")",
                              installErr);
    }
    return Error::wrap("install executable", installErr);
  }
  return {};
}

}  // namespace sarnik
