#include "apps/worker-node/node_paths.h"

#include <cstdlib>

#include "platform/files/files.h"

namespace sarnik {
namespace {

std::string beside(std::string_view path, std::string_view suffix) {
  std::string out(path);
  out.append(suffix);
  return out;
}

}  // namespace

Result<std::string> homeDirectory() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Error::make("$HOME is not defined");
  return std::string(home);
}

std::string credentialLockPath(std::string_view credentialFile) { return beside(credentialFile, ".lock"); }
std::string credentialTempPath(std::string_view credentialFile) { return beside(credentialFile, ".tmp"); }
std::string contactStatePath(std::string_view credentialFile) { return beside(credentialFile, ".state"); }
std::string contactStateTempPath(std::string_view credentialFile) { return beside(credentialFile, ".state.tmp"); }
std::string runLockPath(std::string_view credentialFile) { return beside(credentialFile, ".run.lock"); }

std::string updateLockPath(std::string_view executable) { return beside(executable, ".lock"); }
std::string updateFilePath(std::string_view executable) { return beside(executable, ".update"); }
std::string previousPath(std::string_view executable) { return beside(executable, ".previous"); }
std::string previousTempPath(std::string_view executable) { return beside(executable, ".previous.tmp"); }
std::string installingPath(std::string_view installTarget) { return beside(installTarget, ".installing"); }

std::string installTargetPath(std::string_view home) {
  return files::joinPath({home, ".local", "lib", "sarnik", "sarnik-node"});
}

std::string userUnitDirectory(std::string_view home) { return files::joinPath({home, ".config", "systemd", "user"}); }

std::string unitTempPath(std::string_view unit) { return beside(unit, ".tmp"); }

Result<std::string> runLogPath() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return files::joinPath({state, "sarnik", "node.log"});
  Result<std::string> home = homeDirectory();
  if (!home) return Error::make("neither $XDG_STATE_HOME nor $HOME are defined");
  return files::joinPath({*home, ".local", "state", "sarnik", "node.log"});
}

}  // namespace sarnik
