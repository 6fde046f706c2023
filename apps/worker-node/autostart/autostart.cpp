#include "apps/worker-node/autostart/autostart.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "apps/worker-node/autostart/autostart_linux.h"
#include "apps/worker-node/node_paths.h"
#include "platform/files/files.h"

namespace sarnik {

Error ensureAutostart() {
  Result<std::string> home = homeDirectory();
  if (!home) return home.error();
  const std::string target = installTargetPath(*home);
  if (auto err = installCurrentExecutable(target)) return err;
  return installUserTimer(*home, target);
}

Error upgradeTimerOfEarlierRelease() {
  Result<std::string> home = homeDirectory();
  if (!home) return {};
  Result<bool> upgraded = upgradeOldTimerUnit(*home);
  return upgraded ? Error() : upgraded.error();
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

  // The copy goes through a temporary file made anew (never through a link planted there) and is
  // renamed into place only when complete; on failure nothing is left behind.
  Result<files::replacement> out = files::replacement::create(*dest, installingPath(*dest), 0700);
  if (!out) return out.error();
  if (auto err = out->copyFrom(*source)) return err;
  // The creation mode went through the umask; the installed copy must be runnable by its owner.
  if (auto err = out->setMode(0700)) return err;
  return out->commit();
}

}  // namespace sarnik
