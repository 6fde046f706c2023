#pragma once
// Linux scheduling behind ensureAutostart: the systemd user units and the crontab entry.
// Internal to the autostart folder; exposed for its tests.
//
//   std::string table = rewriteCronTable(currentTable, "/home/u/.local/lib/sarnik/sarnik-node");
//   if (auto err = installUserTimer("/home/u", installTarget)) return err;

#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace sarnik {

extern const std::string_view serviceUnitText;
extern const std::string_view timerUnitText;
extern const std::string_view cronMarkerLine;

// Writes both units under <home>/.config/systemd/user, reloads the user's systemd instance and
// enables the timer; a failed reload installs the crontab entry for installTarget instead.
[[nodiscard]] Error installUserTimer(const std::string& home, const std::string& installTarget);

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

}  // namespace sarnik
