#pragma once
// The names of the node's files, for every part that makes, reads or removes them: the files
// beside the credential file, those beside the executable, the installed copy and the log.
//
//   std::string lock = credentialLockPath(credentialFile);   // "<credential file>.lock"
//   Result<std::string> home = homeDirectory();               // $HOME, or "$HOME is not defined"

#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace sarnik {

// $HOME, used as it stands; an error when it is unset or empty.
[[nodiscard]] Result<std::string> homeDirectory();

// Beside the credential file.
std::string credentialLockPath(std::string_view credentialFile);  // ".lock": writers take turns
std::string credentialTempPath(std::string_view credentialFile);  // ".tmp"
std::string contactStatePath(std::string_view credentialFile);    // ".state": the contact state and run record
std::string contactStateTempPath(std::string_view credentialFile);  // ".state.tmp"
std::string runLockPath(std::string_view credentialFile);         // ".run.lock": one scheduled run at a time

// Beside the executable that an update replaces.
std::string updateLockPath(std::string_view executable);     // ".lock"
std::string updateFilePath(std::string_view executable);     // ".update"
std::string previousPath(std::string_view executable);       // ".previous"
std::string previousTempPath(std::string_view executable);   // ".previous.tmp"
std::string installingPath(std::string_view installTarget);  // ".installing"

// Where the installed copy lives: <home>/.local/lib/sarnik/sarnik-node, cleaned lexically.
std::string installTargetPath(std::string_view home);
// Where the user's systemd instance finds the units: <home>/.config/systemd/user.
std::string userUnitDirectory(std::string_view home);
// A unit's temporary file while it is rewritten: ".tmp".
std::string unitTempPath(std::string_view unit);

// The log: $XDG_STATE_HOME/sarnik/node.log when that is set and absolute, else
// <home>/.local/state/sarnik/node.log.
[[nodiscard]] Result<std::string> runLogPath();

}  // namespace sarnik
