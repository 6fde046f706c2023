#include "apps/worker-node/autostart/autostart_linux.h"

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "apps/worker-node/autostart/autostart.h"
#include "platform/files/files.h"
#include "platform/process/process.h"
#include "platform/text/text.h"

namespace sarnik {

// Both texts are the same for every user: the service finds the installed copy through the
// "%h" specifier of the user's systemd instance, not through a path fixed at install time.
const std::string_view serviceUnitText =
    "[Unit]\n"
    "Description=Sarnik collection node\n"
    "After=network-online.target\n"
    "\n"
    "[Service]\n"
    "Type=oneshot\n"
    "ExecStart=%h/.local/lib/sarnik/sarnik-node --scheduled-run\n";

// The timer starts the service of the same base name; it is the unit that gets enabled.
const std::string_view timerUnitText =
    "[Unit]\n"
    "Description=Run Sarnik collection node every minute\n"
    "\n"
    "[Timer]\n"
    "OnBootSec=1min\n"
    "OnUnitActiveSec=1min\n"
    "AccuracySec=1s\n"
    "Persistent=true\n"
    "\n"
    "[Install]\n"
    "WantedBy=timers.target\n";

// The timer of earlier releases. With systemd's default accuracy of a minute it elapsed every two
// minutes: the next elapse may fall anywhere in the minute after it is due, and lands at its end.
const std::string_view oldTimerUnitText =
    "[Unit]\n"
    "Description=Run Sarnik collection node every minute\n"
    "\n"
    "[Timer]\n"
    "OnBootSec=1min\n"
    "OnUnitActiveSec=1min\n"
    "Persistent=true\n"
    "\n"
    "[Install]\n"
    "WantedBy=timers.target\n";

const std::string_view cronMarkerLine = "# Sarnik collection node";
const std::string_view serviceUnitName = "sarnik-node.service";
const std::string_view timerUnitName = "sarnik-node.timer";
const std::string_view unitLockName = "sarnik-node.lock";

namespace {

constexpr std::string_view scheduledRunFilter = "sarnik-node --scheduled-run";
// The same entry as cronEntry writes it: the executable's name closes the quoted path.
constexpr std::string_view quotedScheduledRunFilter = "sarnik-node' --scheduled-run";

// How long a run waits for another run by hand that is writing the units.
constexpr auto unitLockWait = std::chrono::seconds(10);

// A unit file replaced through a temporary file made anew and renamed into place: a link planted
// at the unit's name or at the temporary name is replaced, never written through (truncating in
// place would write into the link's target). A unit the user gave other permission bits keeps them.
Error writeUnitFile(const std::string& path, std::string_view text) {
  Result<files::replacement> out = files::replacement::create(path, unitTempPath(path), 0600);
  if (!out) return out.error();
  if (auto err = out->write(text)) return err;
  if (Result<files::fileInfo> old = files::statLink(path); old && old->IsRegular) {
    if (auto err = out->setMode(old->Mode)) return err;
  }
  return out->commit();
}

}  // namespace

Error installUserTimer(const std::string& home, const std::string& installTarget) {
  const std::string unitDir = userUnitDirectory(home);
  if (auto err = files::makeDirs(unitDir, 0700)) return err;
  // Two runs by hand share the temporary names; they take turns on a lock file beside the units
  // that only the user can open (a lock on the folder itself could be held by any user who can
  // read it). Writing without the lock could put one run's half-written unit in place.
  Result<files::fileDescriptor> lock = files::lockFile(files::joinPath({unitDir, unitLockName}), unitLockWait);
  if (!lock) return lock.error();
  if (auto err = writeUnitFile(files::joinPath({unitDir, serviceUnitName}), serviceUnitText)) return err;
  if (auto err = writeUnitFile(files::joinPath({unitDir, timerUnitName}), timerUnitText)) return err;

  // No user systemd instance to talk to (a container, a session without a user bus, no systemctl
  // at all): the crontab takes over the schedule.
  process::options reload;
  reload.Capture = process::capture::none;
  if (!process::run("systemctl", {"--user", "daemon-reload"}, reload)) return installCronFallback(installTarget);

  process::options enable;
  enable.Capture = process::capture::combined;
  Result<process::processOutput> out =
      process::run("systemctl", {"--user", "enable", "--now", "sarnik-node.timer"}, enable);
  if (!out) {
    return Error::withCause(
        "enable systemd user timer: " + out.error().text() + " (" + process::outputOf(out.error()).Output + ")",
        out.error());
  }
  return {};
}

Result<bool> upgradeOldTimerUnit(const std::string& home) {
  const std::string unitDir = userUnitDirectory(home);
  const std::string path = files::joinPath({unitDir, timerUnitName});
  // A cheap look first: nearly every run finds the current text, or no timer at all.
  Result<std::string> current = files::readOwnFile(path, 4096);
  if (!current || *current != oldTimerUnitText) return false;
  {
    Result<files::fileDescriptor> lock = files::lockFile(files::joinPath({unitDir, unitLockName}), unitLockWait);
    if (!lock) return lock.error();
    // Read again under the lock: a run by hand may have written the unit meanwhile.
    current = files::readOwnFile(path, 4096);
    if (!current || *current != oldTimerUnitText) return false;
    if (auto err = writeUnitFile(path, timerUnitText)) return err;
  }

  process::options reload;
  reload.Capture = process::capture::none;
  if (Result<process::processOutput> out = process::run("systemctl", {"--user", "daemon-reload"}, reload); !out) {
    return Error::wrap("reload systemd user units", out.error());
  }
  return true;
}

std::string cronEntry(std::string_view executablePath) {
  std::string quoted;
  for (char c : executablePath) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return "* * * * * '" + quoted + "' --scheduled-run >/dev/null 2>&1";
}

bool isOwnCronEntry(std::string_view line) {
  return line.find(scheduledRunFilter) != std::string_view::npos ||
         line.find(quotedScheduledRunFilter) != std::string_view::npos;
}

std::string rewriteCronTable(std::string_view currentTable, std::string_view executablePath) {
  std::string table;
  for (std::string_view line : text::split(text::trimSpace(currentTable), '\n')) {
    if (line.empty() || line == cronMarkerLine || isOwnCronEntry(line)) continue;
    table.append(line);
    table += '\n';
  }
  table.append(cronMarkerLine);
  table += '\n';
  table += cronEntry(executablePath);
  table += '\n';
  return table;
}

bool isNoCrontabAnswer(int exitStatus, std::string_view errorOutput) {
  return exitStatus == 1 && text::trimSpace(errorOutput).starts_with("no crontab for ");
}

Result<std::string> readCronTable() {
  // Replacing the table after a listing that failed for another reason (a spool that cannot be
  // read, no crontab program) would throw away the user's entries, so only the "no crontab yet"
  // answer counts as an empty table.
  process::options list;
  list.Capture = process::capture::separate;
  Result<process::processOutput> current = process::run("crontab", {"-l"}, list);
  if (!current) {
    const Error err = current.error();
    const auto* exit = err.find<process::exitError>();
    if (exit == nullptr || !isNoCrontabAnswer(exit->ExitStatus, exit->ErrorOutput)) {
      return Error::withCause("list crontab: " + err.text() + " (" + process::outputOf(err).ErrorOutput + ")", err);
    }
    return std::string();
  }
  return std::move(current->Output);
}

Error writeCronTable(std::string table) {
  process::options replace;
  replace.Stdin = std::move(table);
  replace.Capture = process::capture::combined;
  Result<process::processOutput> out = process::run("crontab", {"-"}, replace);
  if (!out) return Error::withCause(out.error().text() + " (" + process::outputOf(out.error()).Output + ")", out.error());
  return {};
}

std::string withoutOwnCronLines(std::string_view table) {
  std::string kept;
  while (!table.empty()) {
    const size_t end = table.find('\n');
    const std::string_view line = table.substr(0, end);
    table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
    if (line == cronMarkerLine || isOwnCronEntry(line)) continue;
    kept.append(line);
    kept += '\n';  // crontab refuses a last line without one
  }
  return kept;
}

Error installCronFallback(const std::string& executablePath) {
  Result<std::string> current = readCronTable();
  if (!current) return Error::wrap("install cron fallback", current.error());
  if (auto err = writeCronTable(rewriteCronTable(*current, executablePath))) return Error::wrap("install cron fallback", err);
  return {};
}

}  // namespace sarnik
