#pragma once
// Linux scheduling behind ensureAutostart: the systemd user units and the crontab entry. Used by
// the autostart step, by scheduled runs (the timer of an earlier release) and by the companion,
// which reads and removes exactly what this writes.
//
//   std::string table = rewriteCronTable(currentTable, "/home/u/.local/lib/sarnik/sarnik-node");
//   if (auto err = installUserTimer("/home/u", installTarget)) return err;

#include <string>
#include <string_view>

#include "apps/worker-node/node_paths.h"
#include "platform/error/error.h"

namespace sarnik {

extern const std::string_view serviceUnitText;
extern const std::string_view timerUnitText;
extern const std::string_view oldTimerUnitText;  // written by earlier releases
extern const std::string_view cronMarkerLine;
extern const std::string_view serviceUnitName;  // "sarnik-node.service"
extern const std::string_view timerUnitName;    // "sarnik-node.timer"
extern const std::string_view unitLockName;     // "sarnik-node.lock", beside the units

// Writes both units under <home>/.config/systemd/user, reloads the user's systemd instance and
// enables the timer; a failed reload installs the crontab entry for installTarget instead.
[[nodiscard]] Error installUserTimer(const std::string& home, const std::string& installTarget);

// A timer unit that holds exactly the text of earlier releases is rewritten with the current
// text, and the user's systemd instance reloaded once; any other unit, or none, is left as it is.
// true: the unit was rewritten and reloaded. An error after the rewrite leaves the new text.
[[nodiscard]] Result<bool> upgradeOldTimerUnit(const std::string& home);

// Rewrites the user's crontab so that it ends with the marker line and one entry starting
// executablePath with --scheduled-run every minute; the user's other lines are kept.
[[nodiscard]] Error installCronFallback(const std::string& executablePath);

// The cron entry for path: the path in single quotes, each "'" written as "'\''".
std::string cronEntry(std::string_view executablePath);

// True for lines that are this program's own scheduled-run entry, in the plain form or in the
// single-quoted form that cronEntry writes.
bool isOwnCronEntry(std::string_view line);

// The table to install: the current table trimmed, its empty lines, marker lines and own
// entries dropped, then the marker line and the entry; every line ends with a line feed.
std::string rewriteCronTable(std::string_view currentTable, std::string_view executablePath);

// True when a failed "crontab -l" only says that the user has no crontab yet.
bool isNoCrontabAnswer(int exitStatus, std::string_view errorOutput);

// The user's crontab as "crontab -l" lists it; empty when the user has none yet. Any other
// failure is an error ("list crontab: exit status 1 (<its standard error>)").
[[nodiscard]] Result<std::string> readCronTable();

// Installs table as the user's crontab through "crontab -"; a failure reads
// "<the command's error> (<its output>)".
[[nodiscard]] Error writeCronTable(std::string table);

// The table without the marker lines and this program's own entries; every other line stays as
// it stands, blank lines included, and ends with a line feed.
std::string withoutOwnCronLines(std::string_view table);

}  // namespace sarnik
