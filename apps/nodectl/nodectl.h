#pragma once
// The companion program's commands, built on the node's own code for the credential file, the
// installed copy, the units and the crontab, so that they read exactly what the node writes.
// Nothing here sends a request or changes what the node does on its next run.
//
//   Result<nodePlaces> places = findPlaces(credentialFileOption);
//   int status = showStatus(*places, std::time(nullptr));   // 0, 1 or 3, lines on stdout
//   int status = uninstall(*places, purge);                  // 0 or 1, what went on stdout

#include <cstdint>
#include <optional>
#include <string>

#include "platform/error/error.h"

namespace sarnik::nodectl {

// Where the node keeps its things for the user running the companion.
struct nodePlaces {
  std::string Home;
  std::string CredentialFile;  // resolved from -credential-file exactly as the node does
  bool DefaultCredentialFile = true;
  // What scheduled runs read: the schedule passes no -credential-file, and cron and the systemd
  // user instance normally set no XDG_CONFIG_HOME.
  std::string ScheduledCredentialFile;
  std::string InstallTarget;
  std::string UnitDirectory;
};
[[nodiscard]] Result<nodePlaces> findPlaces(const std::string& credentialFileOption);

// Exit statuses of showStatus.
inline constexpr int scheduledNode = 0;
inline constexpr int noEnrolledNode = 1;
inline constexpr int unscheduledNode = 3;

// Prints one "name: value" line per fact; never the token.
int showStatus(const nodePlaces& places, int64_t now);

// Disables and removes the timer and units, the crontab entry and the installed copies; with
// purge also the credential file and its lock. Prints what it removed; 1 when something could
// not be removed.
int uninstall(const nodePlaces& places, bool purge);

// What the schedule looks like, as status gathers it.
struct schedulerFacts {
  bool UnitFiles = false;            // service and timer both present
  std::optional<bool> TimerEnabled{};  // systemctl --user is-enabled; empty when it could not answer
  std::optional<bool> TimerActive{};   // systemctl --user is-active, asked for an enabled timer
  std::string SystemctlProblem{};      // why either could not answer
  bool CronEntry = false;              // the node's own entry in the user's crontab
  std::string CronProblem{};           // why the crontab could not be read
};
struct schedulerState {
  std::string Text;  // "systemd timer", "cron", "none (...)", ...
  bool Scheduled = false;
};
schedulerState describeScheduler(const schedulerFacts& facts);

// "2026-12-15 17:50:00 UTC (3 minutes ago)"; "never" for 0.
std::string describeTime(int64_t when, int64_t now);

}  // namespace sarnik::nodectl
