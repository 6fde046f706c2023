#pragma once
// The companion program's commands, built on the node's own code for the credential file, the
// installed copy, the units and the crontab, so that they read exactly what the node writes.
// Nothing here sends a request or changes what the node does on its next run.
//
//   Result<nodePlaces> places = findPlaces(credentialFileOption);
//   int status = showStatus(*places, std::time(nullptr));   // 0, 1, 3 or 4, lines on stdout
//   int status = uninstall(*places, purge);                  // 0 or 1, what went on stdout

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// Exit statuses of showStatus, in this order of precedence: no node, no schedule, unhealthy.
inline constexpr int healthyNode = 0;
inline constexpr int noEnrolledNode = 1;
inline constexpr int unscheduledNode = 3;
inline constexpr int unhealthyNode = 4;

// How status shows what it found.
enum class statusFormat { text, json };

// Prints one "name: value" line per fact, or one JSON object; never the token. Returns the exit
// status.
int showStatus(const nodePlaces& places, int64_t now, statusFormat format = statusFormat::text);

// The same facts in the Prometheus text format, on standard output or, with outputFile, written
// in one step (temporary file and rename) as a textfile collector needs it. 0, or 1 when the file
// cannot be written.
int showMetrics(const nodePlaces& places, int64_t now, const std::string& outputFile);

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

// What makes a node unhealthy, judged from its run record and schedule.
struct healthFacts {
  bool Scheduled = false;
  bool TimerAndCron = false;  // two schedules at once
  bool ScheduledExecutableMissing = false;
  std::string ScheduledExecutable{};      // its path
  bool HasRecord = false;                 // a run recorded at all
  std::string LastOutcome{};              // of the last run recorded
  std::string LastError{};
  std::optional<int64_t> LastSuccessAt{};  // end of the last run that did not fail
  std::optional<int64_t> FailingSince{};   // start of the first failed run in a row
};
// No successful run for this long, while scheduled, is unhealthy.
inline constexpr int64_t staleRunSeconds = 10 * 60;
// The reasons, one text each; none for a healthy node.
std::vector<std::string> unhealthyReasons(const healthFacts& facts, int64_t now);

}  // namespace sarnik::nodectl
