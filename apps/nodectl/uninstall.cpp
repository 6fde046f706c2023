#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "apps/nodectl/nodectl.h"
#include "apps/worker-node/autostart/autostart_linux.h"
#include "apps/worker-node/messages.h"
#include "apps/worker-node/node_paths.h"
#include "apps/worker-node/run_log.h"
#include "platform/files/files.h"
#include "platform/process/process.h"
#include "platform/text/text.h"

namespace sarnik::nodectl {
namespace {

constexpr auto systemctlTimeLimit = std::chrono::seconds(30);
// A run that is writing the credential file finishes within this; purge waits for it.
constexpr auto credentialLockWait = std::chrono::seconds(10);

class removal {
 public:
  // Removes a file, a link or an empty directory when something is there.
  void remove(const std::string& path) {
    if (!files::statLink(path)) return;
    if (Error err = files::removeFile(path)) return fail(err);
    done("Removed " + path);
  }
  // A folder of the node's own, only once it is empty.
  void removeIfEmpty(const std::string& dir) {
    Result<files::fileInfo> info = files::statLink(dir);
    if (!info || !info->IsDir) return;
    Error err = files::removeFile(dir);
    const auto* cause = err.find<files::pathError>();
    if (!err) done("Removed " + dir + "/");
    else if (cause == nullptr || (cause->Errno != ENOTEMPTY && cause->Errno != EEXIST)) fail(err);
  }
  void done(const std::string& what) {
    say(standardOutput, {what});
    changed_ = true;
  }
  void fail(const Error& err) {
    say(standardError, {"sarnik-nodectl:", err.shown()});
    failed_ = true;
  }
  bool changed() const { return changed_; }
  bool failed() const { return failed_; }

 private:
  bool changed_ = false;
  bool failed_ = false;
};

Result<process::processOutput> systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), "--user");
  process::options opt;
  opt.Capture = process::capture::combined;
  opt.TimeLimit = systemctlTimeLimit;
  return process::run("systemctl", args, opt);
}

void removeTimer(const nodePlaces& places, removal& r) {
  const std::string service = files::joinPath({places.UnitDirectory, serviceUnitName});
  const std::string timer = files::joinPath({places.UnitDirectory, timerUnitName});
  // The link that enabling the timer made; a disable that cannot reach the user's instance
  // leaves it behind.
  const std::string wants = files::joinPath({places.UnitDirectory, "timers.target.wants", timerUnitName});
  const std::string lock = files::joinPath({places.UnitDirectory, unitLockName});
  if (!files::statLink(service) && !files::statLink(timer) && !files::statLink(wants) && !files::statLink(lock)) return;

  if (files::statLink(timer)) {
    Result<process::processOutput> out = systemctl({"disable", "--now", std::string(timerUnitName)});
    if (out) {
      r.done("Disabled and stopped " + std::string(timerUnitName));
    } else {
      // Where the user's instance cannot be reached (the cron fallback's hosts) nothing is
      // running it either; removing the files below is all there is to do.
      std::string why = out.error().text();
      const std::string written = process::outputOf(out.error()).Output;
      for (std::string_view said : text::split(text::trimSpace(written), '\n')) {
        if (!said.empty()) why += "; " + std::string(said);
      }
      say(standardOutput, {"Not disabled through systemctl (" + why + "); removing the unit files"});
    }
  }
  r.remove(wants);
  for (const std::string& path : {service, timer, unitTempPath(service), unitTempPath(timer), lock}) r.remove(path);
  if (systemctl({"daemon-reload"})) say(standardOutput, {"Reloaded the systemd user instance"});
}

void removeCronEntry(removal& r) {
  if (!process::lookPath("crontab")) return;
  Result<std::string> table = readCronTable();
  if (!table) return r.fail(Error::wrap("crontab left as it was", table.error()));
  bool own = false;
  for (std::string_view line : text::split(*table, '\n')) own = own || line == cronMarkerLine || isOwnCronEntry(line);
  if (!own) return;
  if (Error err = writeCronTable(withoutOwnCronLines(*table))) return r.fail(Error::wrap("write crontab", err));
  r.done("Removed the node's entry and marker line from the crontab");
}

void removeCopies(const nodePlaces& places, removal& r) {
  const std::string& target = places.InstallTarget;
  for (const std::string& path : {target, previousPath(target), previousTempPath(target), updateFilePath(target),
                                  installingPath(target), updateLockPath(target)}) {
    r.remove(path);
  }
  r.removeIfEmpty(files::dirName(target));
}

// The log and its older file; its folder when the node's alone.
void removeLog(removal& r) {
  Result<std::string> log = runLogPath();
  if (!log) return;
  r.remove(*log);
  r.remove(*log + ".1");
  r.removeIfEmpty(files::dirName(*log));
}

// The credential file and everything the node keeps beside it, the lock last.
std::vector<std::string> credentialFiles(const std::string& path) {
  return {path, credentialTempPath(path), contactStatePath(path), contactStateTempPath(path), runLockPath(path),
          credentialLockPath(path)};
}

void removeCredentials(const nodePlaces& places, removal& r) {
  const std::string& path = places.CredentialFile;
  // A run that is writing the file holds this lock; its write is waited for, not torn.
  Result<files::fileDescriptor> lock = files::lockFile(credentialLockPath(path), credentialLockWait);
  if (!lock) return r.fail(lock.error());
  for (const std::string& file : credentialFiles(path)) r.remove(file);
  if (places.DefaultCredentialFile) r.removeIfEmpty(files::dirName(path));
}

}  // namespace

int uninstall(const nodePlaces& places, bool purge) {
  removal r;
  removeTimer(places, r);
  removeCronEntry(r);
  removeCopies(places, r);
  if (purge) {
    const std::vector<std::string> kept = credentialFiles(places.CredentialFile);
    if (std::any_of(kept.begin(), kept.end(), [](const std::string& f) { return files::statLink(f).ok(); })) {
      removeCredentials(places, r);
    } else if (places.DefaultCredentialFile) {
      r.removeIfEmpty(files::dirName(places.CredentialFile));
    }
    removeLog(r);
  } else if (files::statLink(places.CredentialFile)) {
    say(standardOutput, {"Kept the credential file " + places.CredentialFile +
                         " (uninstall -purge removes it; its token stays valid until the server revokes it)"});
  }
  if (!r.changed() && !r.failed()) say(standardOutput, {"Nothing to remove"});
  return r.failed() ? 1 : 0;
}

}  // namespace sarnik::nodectl
