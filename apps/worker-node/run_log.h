#pragma once
// The node's log: every line a run prints, with its time, appended to
// $XDG_STATE_HOME/sarnik/node.log (~/.local/state/sarnik/node.log), so that runs under cron,
// whose output goes nowhere, leave a trace. Past 1 MiB the file becomes node.log.1 and a new one
// starts.
//
//   if (Result<std::string> path = runLogPath()) startRunLog(*path);
//   say(standardOutput, {"Node is up to date"});   // also "2026-12-17T14:03:27.123Z Node is up to date"

#include <cstddef>
#include <string>
#include <string_view>

#include "apps/worker-node/node_paths.h"
#include "platform/error/error.h"

namespace sarnik {

inline constexpr size_t maxRunLogBytes = size_t{1} << 20;

// From now on every line that say() writes is appended to the log at path as well. The folder
// (0700) and the file (0600, the user's own, never through a link) are made at the first line. A
// log that cannot be written costs one line on standard error, once, and nothing else.
void startRunLog(const std::string& path);

// Tests only: the log written so far is closed and forgotten; say() copies nothing from here on.
void stopRunLogForTesting();

}  // namespace sarnik
