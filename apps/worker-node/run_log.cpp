#include "apps/worker-node/run_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <mutex>

#include "apps/worker-node/messages.h"
#include "apps/worker-node/node_paths.h"
#include "platform/files/files.h"
#include "platform/text/text.h"

namespace sarnik {
namespace {

struct runLog {
  std::mutex Mu;
  std::string Path;
  files::fileDescriptor File;
  size_t Size = 0;
  bool Failed = false;  // reported once; nothing more is tried
};
runLog* theLog = nullptr;

Error openLog(runLog& log) {
  if (auto err = files::makeDirs(files::dirName(log.Path), 0700)) return err;
  files::fileDescriptor fd(::open(log.Path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                                  0600));
  if (!fd.valid()) return files::errorFromErrno("open", log.Path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return files::errorFromErrno("stat", log.Path, errno);
  if (!S_ISREG(st.st_mode)) return Error::of<files::pathError>("open", log.Path, EINVAL, "not a regular file");
  if (st.st_uid != ::geteuid()) return Error::of<files::pathError>("open", log.Path, EPERM, "not owned by this user");
  log.File = std::move(fd);
  log.Size = static_cast<size_t>(st.st_size);
  return {};
}

// The current file becomes node.log.1 (replacing the one before) and a new one starts.
Error rotate(runLog& log) {
  log.File.reset();
  if (auto err = files::renameFile(log.Path, log.Path + ".1")) return err;
  return openLog(log);
}

Error append(runLog& log, std::string_view text) {
  if (!log.File.valid()) {
    if (auto err = openLog(log)) return err;
  }
  if (log.Size > 0 && log.Size + text.size() > maxRunLogBytes) {
    if (auto err = rotate(log)) return err;
  }
  if (int err = files::writeAll(log.File.get(), text)) return files::errorFromErrno("write", log.Path, err);
  log.Size += text.size();
  return {};
}

void copyToLog(int /*fd*/, std::string_view line) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  std::string stamped = text::rfc3339Milliseconds(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  stamped += ' ';
  stamped.append(line);
  Error err;
  {
    std::lock_guard lock(theLog->Mu);
    if (theLog->Failed) return;
    err = append(*theLog, stamped);
    if (err) theLog->Failed = true;
  }
  // Outside the lock and without the copy: this line goes to standard error only.
  if (err) writeAllTo(standardError, "Log not written: " + err.shown() + "\n");
}

}  // namespace

void startRunLog(const std::string& path) {
  static runLog log;  // lives until exit: collection slots may print until the last moment
  theLog = &log;
  {
    std::lock_guard lock(log.Mu);
    log.Path = path;
    log.File.reset();
    log.Size = 0;
    log.Failed = false;
  }
  copyMessagesTo(copyToLog);
}

void stopRunLogForTesting() {
  copyMessagesTo(nullptr);
  if (theLog != nullptr) {
    std::lock_guard lock(theLog->Mu);
    theLog->File.reset();
  }
}

}  // namespace sarnik
