// The replacement of the running executable by a verified release.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "apps/worker-node/update/update.h"
#include "platform/files/files.h"

namespace sarnik {
namespace {

// How long a run waits for another one that is replacing the same executable: writing and
// renaming even the largest release takes far less.
constexpr auto lockWait = std::chrono::seconds(10);

// The update file's permissions: those of a leftover update file (a regular file only, never
// what a link points to), else 0755 under the umask; in either case never writable by group or
// others, since the schedule runs this file, never set-id, and always executable by its owner,
// since a node that cannot start cannot update itself either.
mode_t updateMode(const std::string& updatePath) {
  Result<files::fileInfo> leftover = files::statLink(updatePath);
  mode_t mode = leftover && leftover->IsRegular ? leftover->Mode : (0755 & ~files::creationMask());
  return static_cast<mode_t>((mode & ~(S_IWGRP | S_IWOTH | S_ISUID | S_ISGID)) | S_IXUSR);
}

// The rename into place failed and so did the step back: the executable path names nothing,
// and the schedule would have nothing to start. The previous executable is linked back, or
// failing that the verified release is written there; the text says which.
Error restoreAfterFailedInstall(const std::string& path, const std::string& previousPath, std::string_view release,
                                mode_t mode, const Error& installErr, const Error& stepBackErr) {
  std::string outcome;
  if (Error linkErr = files::linkFile(previousPath, path); !linkErr) {
    outcome = "the previous executable was linked back in place";
  } else if (Error writeErr = files::createFile(path, release, mode); !writeErr) {
    outcome = "the new release was written in place (" + linkErr.text() + ")";
  } else {
    outcome = "nothing could be put in place (" + linkErr.text() + "; " + writeErr.text() +
              "); the previous executable is " + previousPath;
  }
  return Error::withCause("install executable: " + installErr.text() + " (step back failed: " + stepBackErr.text() +
                              "; " + outcome + ")",
                          installErr);
}

}  // namespace

Result<runningExecutable> findRunningExecutable() {
  Result<std::string> reported = files::executablePath();
  if (!reported) return reported.error();
  Result<std::string> resolved = files::resolveLinks(*reported);
  runningExecutable exe;
  exe.Path = resolved ? *resolved : *reported;
  // The link itself leads to the running file, whatever has become of its name.
  Result<files::fileInfo> running = files::statFile("/proc/self/exe");
  if (!running) return running.error();
  exe.Device = running->Device;
  exe.Inode = running->Inode;
  return exe;
}

Result<installOutcome> installUpdate(std::string_view release, const runningExecutable& exe) {
  const std::string& path = exe.Path;
  const std::string updatePath = path + ".update";
  const std::string previousPath = path + ".previous";

  // Two runs replacing the same executable take turns. A lock that cannot be had for another
  // reason than a long-running holder (a directory that cannot be opened, a file system
  // without locks) does not stop the replacement: its own steps then report what is wrong.
  Result<files::fileDescriptor> lock = files::lockDirectory(files::dirName(path), lockWait);
  if (!lock && files::isLockBusy(lock.error())) return lock.error();
  // A run that finds another file at the path (or none) was overtaken by another run: replacing
  // again would push the release that run just installed aside, or remove the only copy left.
  if (Result<files::fileInfo> now = files::statFile(path)) {
    if (now->Device != exe.Device || now->Inode != exe.Inode) return installOutcome::replacedMeanwhile;
  } else if (files::isNotExist(now.error())) {
    return installOutcome::replacedMeanwhile;
  }

  // A fresh file each time: a leftover is removed rather than truncated, so a link there is never
  // written through and a descriptor that someone kept open on it cannot change the new release.
  const mode_t mode = updateMode(updatePath);
  (void)files::removeFile(updatePath);
  if (Error err = files::createFile(updatePath, release, mode)) return Error::wrap("write update", err);

  (void)files::removeFile(previousPath);  // whatever the outcome; the backup rename reports what matters
  if (Error err = files::renameFile(path, previousPath)) return Error::wrap("backup current executable", err);
  if (Error installErr = files::renameFile(updatePath, path)) {
    Error stepBackErr = files::renameFile(previousPath, path);
    if (!stepBackErr) return Error::wrap("install executable", installErr);
    return restoreAfterFailedInstall(path, previousPath, release, mode, installErr, stepBackErr);
  }
  return installOutcome::installed;
}

}  // namespace sarnik
