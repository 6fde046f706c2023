#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/nodectl/nodectl.h"
#include "apps/worker-node/autostart/autostart_linux.h"
#include "apps/worker-node/contact/backoff.h"
#include "apps/worker-node/contact/schedule.h"
#include "apps/worker-node/contact/state.h"
#include "apps/worker-node/messages.h"
#include "apps/worker-node/server/credentials.h"
#include "platform/files/files.h"
#include "platform/process/process.h"
#include "platform/text/text.h"

namespace sarnik::nodectl {
namespace {

// The programs status asks (systemctl, the installed copies) answer at once when they work;
// one that hangs must not hang the status.
constexpr auto programTimeLimit = std::chrono::seconds(10);
constexpr size_t programOutputLimit = 64 << 10;

// Values hold text from the server and from the installed copies (a node id, a version): one
// status line each, whatever they hold.
void line(std::string_view name, std::string_view value) {
  say(standardOutput, {std::string(name) + ":", text::printable(value)});
}

std::string plural(int64_t n, std::string_view unit) {
  return std::to_string(n) + " " + std::string(unit) + (n == 1 ? "" : "s");
}

std::string duration(int64_t seconds) {
  if (seconds < 120) return plural(seconds, "second");
  if (seconds < 120 * 60) return plural(seconds / 60, "minute");
  if (seconds < 48 * 3600) return plural(seconds / 3600, "hour");
  return plural(seconds / 86400, "day");
}

bool present(const std::string& path) { return files::statLink(path).ok(); }

// The states systemctl answers with; anything else (no systemctl, an error text) means that it
// could not tell. It reads the unit files itself, so it answers also where the user's instance
// cannot be reached. Only "enabled" makes the timer start with the instance: "static", for one,
// also exits 0, and is what a timer without its install section gets.
const std::vector<std::string_view> unitFileStates = {
    "enabled", "enabled-runtime", "linked", "linked-runtime", "alias",   "masked",    "masked-runtime",
    "static",  "indirect",        "disabled", "generated",    "transient", "bad",     "not-found"};

const std::vector<std::string_view> activeStates = {"active",       "inactive", "failed", "activating",
                                                    "deactivating", "reloading", "maintenance"};

// The state word systemctl prints for the timer, or none with the reason in problem.
std::optional<std::string> askSystemctl(std::string_view question, const std::vector<std::string_view>& states,
                                        std::string& problem) {
  process::options opt;
  opt.Capture = process::capture::separate;  // the state on standard output, complaints on standard error
  opt.TimeLimit = programTimeLimit;
  opt.MaxOutputBytes = programOutputLimit;
  process::outcome out = process::run("systemctl", {"--user", std::string(question), std::string(timerUnitName)}, opt);
  const std::string_view answer = text::trimSpace(out.Output);
  for (std::string_view state : states) {
    if (answer == state) return std::string(answer);
  }
  problem = out.Err ? out.Err.text() : "unexpected answer";
  const std::string_view complaint = text::trimSpace(answer.empty() ? out.ErrorOutput : out.Output);
  if (!complaint.empty()) problem += " (" + std::string(complaint) + ")";
  return std::nullopt;
}

void askSystemd(schedulerFacts& facts) {
  const std::optional<std::string> enabled = askSystemctl("is-enabled", unitFileStates, facts.SystemctlProblem);
  if (!enabled) return;
  facts.TimerEnabled = *enabled == "enabled" || *enabled == "enabled-runtime";
  // is-enabled reads the unit files; only the running instance says whether the timer runs.
  if (!*facts.TimerEnabled) return;
  const std::optional<std::string> active = askSystemctl("is-active", activeStates, facts.SystemctlProblem);
  if (active) facts.TimerActive = *active == "active";
}

void askCron(schedulerFacts& facts) {
  if (!process::lookPath("crontab")) return;  // no cron on this host: no entry either
  Result<std::string> table = readCronTable();
  if (!table) {
    facts.CronProblem = table.error().text();
    return;
  }
  for (std::string_view entry : text::split(*table, '\n')) {
    if (isOwnCronEntry(entry)) facts.CronEntry = true;
  }
}

schedulerFacts gatherScheduler(const nodePlaces& places) {
  schedulerFacts facts;
  facts.UnitFiles = present(files::joinPath({places.UnitDirectory, serviceUnitName})) &&
                    present(files::joinPath({places.UnitDirectory, timerUnitName}));
  if (facts.UnitFiles) askSystemd(facts);
  askCron(facts);
  return facts;
}

// "<path> (version 1.9.1)", or "none" when nothing is there.
std::string describeCopy(const std::string& path) {
  Result<files::fileInfo> info = files::statFile(path);
  if (!info) return files::isNotExist(info.error()) ? "none" : path + " (" + info.error().text() + ")";
  if (!info->IsRegular) return path + " (not a program file)";
  process::options opt;
  opt.Capture = process::capture::stdoutOnly;
  opt.TimeLimit = programTimeLimit;
  opt.MaxOutputBytes = programOutputLimit;
  process::outcome out = process::run(path, {"-version"}, opt);
  const std::string_view version = text::trimSpace(std::string_view(out.Output).substr(0, out.Output.find('\n')));
  if (out.Err || version.empty()) {
    return path + " (version unknown: -version gave " + (out.Err ? out.Err.text() : "nothing") + ")";
  }
  return path + " (version " + std::string(version) + ")";
}

// The time of the last write of the credential file: enrollment, every policy fetch and every
// upload write it, so it is the end of the last run that reached the server.
std::string lastWrite(const std::string& path, int64_t now) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return files::errorFromErrno("stat", path, errno).text();
  return describeTime(st.st_mtim.tv_sec, now);
}

// What the node remembers of the server between runs: its own second under cron, failures,
// deferral, the rollout and a refused release.
void showContact(const std::string& credentialFile, const std::string& nodeID, int64_t now) {
  const int64_t own = ownMillisecond(nodeIdentity(nodeID, "", 0));
  char second[32];
  std::snprintf(second, sizeof second, "%lld.%03lld", static_cast<long long>(own / 1000),
                static_cast<long long>(own % 1000));
  line("own second", std::string(second) + " (cron-started runs contact the server then, each minute)");
  Result<contactState> read = readContactState(credentialFile);
  if (!read) {
    line("contact state", contactStatePath(credentialFile) + " (ignored by the node: " + read.error().text() + ")");
    return;
  }
  const contactState& state = *read;
  line("failures in a row", std::to_string(state.Failures));
  const std::optional<int64_t> until = deferredUntil(state.NextContactAt, now);
  line("next contact", until ? describeTime(*until, now) + " (scheduled runs wait until then)" : "at the next run");
  if (!state.RolloutVersion.empty()) {
    const int64_t from = state.RolloutFirstSeenAt + rolloutMinute(nodeIdentity(nodeID, "", 0), state.RolloutVersion) * 60;
    line("rollout", state.RolloutVersion + " offered since " + describeTime(state.RolloutFirstSeenAt, now) +
                        "; scheduled runs install it from " + describeTime(from, now));
  }
  if (!state.RefusedVersion.empty()) {
    line("refused release", state.RefusedVersion + " at " + describeTime(state.RefusedAt, now) + ": " +
                                state.RefusedReason);
  }
}

}  // namespace

schedulerState describeScheduler(const schedulerFacts& facts) {
  const bool timer = facts.UnitFiles && facts.TimerEnabled.value_or(false) && facts.TimerActive.value_or(false);
  if (timer && facts.CronEntry) return {"systemd timer and cron (each starts a run every minute)", true};
  if (timer) return {"systemd timer", true};
  if (facts.CronEntry) return {"cron", true};
  std::vector<std::string> why;
  if (facts.UnitFiles && !facts.TimerEnabled) {
    why.push_back("unit files present, but systemctl --user is-enabled failed: " + facts.SystemctlProblem);
  } else if (facts.UnitFiles && !*facts.TimerEnabled) {
    why.push_back("unit files present, timer not enabled");
  } else if (facts.UnitFiles && !facts.TimerActive) {
    why.push_back("timer enabled, but the user's systemd instance does not answer: " + facts.SystemctlProblem);
  } else if (facts.UnitFiles) {
    why.push_back("timer enabled but not active");
  }
  if (!facts.CronProblem.empty()) why.push_back("crontab not readable: " + facts.CronProblem);
  std::string state = "none";
  for (size_t i = 0; i < why.size(); i++) state += (i == 0 ? " (" : "; ") + why[i];
  if (!why.empty()) state += ")";
  return {state, false};
}

std::string describeTime(int64_t when, int64_t now) {
  if (when == 0) return "never";
  const std::time_t t = static_cast<std::time_t>(when);
  std::tm tm{};
  char stamp[64];
  if (::gmtime_r(&t, &tm) == nullptr || std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0) {
    return std::to_string(when) + " (not a date)";
  }
  if (when > now) return std::string(stamp) + " (" + duration(when - now) + " in the future)";
  return std::string(stamp) + " (" + duration(now - when) + " ago)";
}

int showStatus(const nodePlaces& places, int64_t now) {
  Result<credentials> creds = readCredentials(places.CredentialFile);
  bool enrolled = false;
  if (!creds) {
    line("credential file", places.CredentialFile + " (cannot be read)");
    say(standardError, {"sarnik-nodectl: read credential file " + places.CredentialFile + ":", creds.error().shown()});
  } else if (!present(places.CredentialFile)) {
    line("credential file", places.CredentialFile + " (missing: no enrolled node)");
  } else if (creds->Token.empty()) {
    line("credential file", places.CredentialFile + " (no token: not enrolled)");
  } else {
    enrolled = true;
    line("credential file", places.CredentialFile);
    line("node id", creds->NodeID);
    line("label", creds->NodeLabel);
    line("server", creds->Server);
  }

  const schedulerState scheduler = describeScheduler(gatherScheduler(places));
  line("scheduler", scheduler.Text);
  if (enrolled && scheduler.Scheduled &&
      files::cleanPath(places.CredentialFile) != files::cleanPath(places.ScheduledCredentialFile)) {
    line("scheduled runs read", places.ScheduledCredentialFile + " (not this credential file)");
  }
  line("installed copy", describeCopy(places.InstallTarget));
  line("previous copy", describeCopy(places.InstallTarget + ".previous"));
  if (enrolled) {
    line("last heartbeat", describeTime(creds->LastHeartbeatAt, now));
    line("last inventory", describeTime(creds->LastInventoryAt, now));
    line("last successful run", lastWrite(places.CredentialFile, now));
    showContact(places.CredentialFile, creds->NodeID, now);
  }
  if (!enrolled) return noEnrolledNode;
  return scheduler.Scheduled ? scheduledNode : unscheduledNode;
}

}  // namespace sarnik::nodectl
