/*
 * Gathers and prints what status shows. gatherReport reads the credential file, asks systemctl and
 * crontab about the schedule, and lets describeScheduler turn those facts into a verdict. It then
 * runs each installed copy with -version and reads the contact state of an enrolled node. Finally
 * it feeds these facts to unhealthyReasons to choose the exit status. showStatus prints the one
 * report either as name/value lines or as JSON. Every outside program runs under the same time and
 * output limits, so a hung or chatty one cannot stall the command.
 */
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
#include "apps/nodectl/report.h"
#include "apps/worker-node/node_paths.h"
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
// 64 KiB of output is far more than a state word or a version line needs.
constexpr size_t programOutputLimit = 64 << 10;

// Values hold text from the server and from the installed copies (a node id, a version): one
// status line each, whatever they hold.
void line(std::string_view name, std::string_view value) {
  say(standardOutput, {std::string(name) + ":", text::printable(value)});
}

std::string plural(int64_t n, std::string_view unit) {
  return std::to_string(n) + " " + std::string(unit) + (n == 1 ? "" : "s");
}

// Whole units, truncated. Below 120 seconds it counts seconds, so 119 stays "119 seconds"; below
// 120 minutes it counts minutes, so 7199 s gives "119 minutes". Then hours up to 48, so 47 h 59 m
// gives "47 hours", and days after that.
std::string duration(int64_t seconds) {
  if (seconds < 120) return plural(seconds, "second");
  if (seconds < 120 * 60) return plural(seconds / 60, "minute");
  if (seconds < 48 * 3600) return plural(seconds / 3600, "hour");
  return plural(seconds / 86400, "day");
}

// Any failure of statLink counts as absent, not only a missing path.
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
  const Result<process::processOutput> ran =
      process::run("systemctl", {"--user", std::string(question), std::string(timerUnitName)}, opt);
  // systemctl says the state on standard output also when it exits with a status other than 0.
  const process::processOutput out = ran ? *ran : process::outputOf(ran.error());
  const std::string_view answer = text::trimSpace(out.Output);
  // Only an exact, known word is taken as an answer. is-enabled on a disabled timer exits non-zero
  // but still prints "disabled", which is returned here.
  for (std::string_view state : states) {
    if (answer == state) return std::string(answer);
  }
  // The problem is the run error, or "unexpected answer" when the program exited cleanly. The
  // complaint added after it is standard error when standard output was empty, else the
  // unrecognized output. For example: exit status 1 (Failed to connect to bus).
  problem = ran ? "unexpected answer" : ran.error().text();
  const std::string_view complaint = text::trimSpace(answer.empty() ? out.ErrorOutput : out.Output);
  if (!complaint.empty()) problem += " (" + std::string(complaint) + ")";
  return std::nullopt;
}

void askSystemd(schedulerFacts& facts) {
  // Both questions share one problem field. The second question is asked only after the first
  // succeeded, so a text there comes from whichever failed.
  const std::optional<std::string> enabled = askSystemctl("is-enabled", unitFileStates, facts.SystemctlProblem);
  if (!enabled) return;
  // A runtime enabling also counts; every other known word, "static" included, is not enabled.
  facts.TimerEnabled = *enabled == "enabled" || *enabled == "enabled-runtime";
  // is-enabled reads the unit files; only the running instance says whether the timer runs.
  if (!*facts.TimerEnabled) return;
  const std::optional<std::string> active = askSystemctl("is-active", activeStates, facts.SystemctlProblem);
  // An unknown answer leaves TimerActive empty, which describeScheduler reports as a systemd
  // instance that does not answer.
  if (active) facts.TimerActive = *active == "active";
}

void askCron(schedulerFacts& facts) {
  if (!process::lookPath("crontab")) return;  // no cron on this host: no entry either
  Result<std::string> table = readCronTable();
  if (!table) {
    facts.CronProblem = table.error().text();
    return;
  }
  // Any line the node recognizes as its own sets the flag; several such lines still give a single
  // true.
  for (std::string_view entry : text::split(*table, '\n')) {
    if (isOwnCronEntry(entry)) facts.CronEntry = true;
  }
}

schedulerFacts gatherScheduler(const nodePlaces& places) {
  schedulerFacts facts;
  // Both files must exist before systemctl is asked at all. With one missing, TimerEnabled stays
  // empty and no problem is recorded.
  facts.UnitFiles = present(files::joinPath({places.UnitDirectory, serviceUnitName})) &&
                    present(files::joinPath({places.UnitDirectory, timerUnitName}));
  if (facts.UnitFiles) askSystemd(facts);
  askCron(facts);
  return facts;
}

}  // namespace

schedulerState describeScheduler(const schedulerFacts& facts) {
  // An empty answer counts as no, so the timer is trusted only when both questions were answered
  // yes.
  const bool timer = facts.UnitFiles && facts.TimerEnabled.value_or(false) && facts.TimerActive.value_or(false);
  if (timer && facts.CronEntry) return {"systemd timer and cron (each starts a run every minute)", true};
  if (timer) return {"systemd timer", true};
  if (facts.CronEntry) return {"cron", true};
  std::vector<std::string> why;
  // The branches follow the order of the questions: no is-enabled answer, then not enabled, then
  // no is-active answer, then inactive. TimerEnabled holds a value in the second branch, since the
  // empty case was taken first.
  if (facts.UnitFiles && !facts.TimerEnabled) {
    why.push_back("unit files present, but systemctl --user is-enabled failed: " + facts.SystemctlProblem);
  } else if (facts.UnitFiles && !*facts.TimerEnabled) {
    why.push_back("unit files present, timer not enabled");
  } else if (facts.UnitFiles && !facts.TimerActive) {
    why.push_back("timer enabled, but the user's systemd instance does not answer: " + facts.SystemctlProblem);
  } else if (facts.UnitFiles) {
    why.push_back("timer enabled but not active");
  }
  // A crontab problem is added whatever systemd said, because cron could still have been the
  // schedule.
  if (!facts.CronProblem.empty()) why.push_back("crontab not readable: " + facts.CronProblem);
  std::string state = "none";
  // The reasons are joined as "none (first; second)"; without reasons the text stays "none".
  for (size_t i = 0; i < why.size(); i++) state += (i == 0 ? " (" : "; ") + why[i];
  if (!why.empty()) state += ")";
  return {state, false};
}

std::string describeTime(int64_t when, int64_t now) {
  // 0 is read as never, so the epoch itself cannot be shown as a date.
  if (when == 0) return "never";
  const std::time_t t = static_cast<std::time_t>(when);
  std::tm tm{};
  char stamp[64];
  // A value outside what gmtime_r can convert, such as INT64_MAX, is shown as the bare number
  // followed by "(not a date)".
  if (::gmtime_r(&t, &tm) == nullptr || std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0) {
    return std::to_string(when) + " (not a date)";
  }
  if (when > now) return std::string(stamp) + " (" + duration(when - now) + " in the future)";
  return std::string(stamp) + " (" + duration(now - when) + " ago)";
}

namespace {

copyReport reportCopy(const std::string& path) {
  copyReport c;
  c.Path = path;
  Result<files::fileInfo> info = files::statFile(path);
  if (!info) {
    // A missing file reads "none"; any other stat error is shown after the path.
    c.Text = files::isNotExist(info.error()) ? "none" : path + " (" + info.error().text() + ")";
    return c;
  }
  c.Present = true;
  // Present stays true for something that is not a regular file, so the health check does not call
  // such an executable missing.
  if (!info->IsRegular) {
    c.Text = path + " (not a program file)";
    return c;
  }
  process::options opt;
  opt.Capture = process::capture::stdoutOnly;
  opt.TimeLimit = programTimeLimit;
  opt.MaxOutputBytes = programOutputLimit;
  const Result<process::processOutput> out = process::run(path, {"-version"}, opt);
  const std::string_view version =
      out ? text::trimSpace(std::string_view(out->Output).substr(0, out->Output.find('\n'))) : std::string_view();
  if (!out || version.empty()) {
    c.Text = path + " (version unknown: -version gave " + (out ? std::string("nothing") : out.error().text()) + ")";
    return c;
  }
  c.Version = std::string(version);
  c.Text = path + " (version " + *c.Version + ")";
  return c;
}

}  // namespace

std::string ownSecondText(int64_t ownMillisecond) {
  char second[32];
  // 13808 gives "13.808"; %03lld pads the milliseconds, so 5 gives "0.005".
  std::snprintf(second, sizeof second, "%lld.%03lld", static_cast<long long>(ownMillisecond / 1000),
                static_cast<long long>(ownMillisecond % 1000));
  return second;
}

nodeReport gatherReport(const nodePlaces& places, int64_t now) {
  nodeReport r;
  r.CredentialFile = places.CredentialFile;
  // The cases are tried in order: unreadable, missing, readable without a token, enrolled. Only
  // the last fills Creds.
  Result<credentials> creds = readCredentials(places.CredentialFile);
  if (!creds) {
    r.CredentialText = places.CredentialFile + " (cannot be read)";
    r.CredentialProblem = creds.error().shown();
  } else if (!present(places.CredentialFile)) {
    r.CredentialText = places.CredentialFile + " (missing: no enrolled node)";
  } else if (creds->Token.empty()) {
    r.CredentialText = places.CredentialFile + " (no token: not enrolled)";
  } else {
    r.Enrolled = true;
    r.CredentialText = places.CredentialFile;
    r.Creds = std::move(creds).value();
  }

  r.SchedulerFacts = gatherScheduler(places);
  r.Scheduler = describeScheduler(r.SchedulerFacts);
  const bool timer = r.Scheduler.Scheduled && r.Scheduler.Text.starts_with("systemd timer");
  // The name is taken from the verdict text: "systemd timer and cron ..." with a cron entry gives
  // "both", a bare "systemd timer" gives "timer", any other scheduled verdict gives "cron".
  r.SchedulerName = !r.Scheduler.Scheduled ? "none" : timer && r.SchedulerFacts.CronEntry ? "both" : timer ? "timer" : "cron";
  r.ScheduledCredentialFile = places.ScheduledCredentialFile;
  // Cleaned paths are compared, so spellings of one path that differ only in separators or dot
  // segments are not reported as different files.
  r.OtherScheduledFile = r.Enrolled && r.Scheduler.Scheduled &&
                         files::cleanPath(places.CredentialFile) != files::cleanPath(places.ScheduledCredentialFile);
  r.Installed = reportCopy(places.InstallTarget);
  r.Previous = reportCopy(previousPath(places.InstallTarget));

  // No enrolled node takes precedence: status 1 is returned before the schedule or health is
  // judged. No state is read and Problems stays empty.
  if (!r.Enrolled) {
    r.Status = noEnrolledNode;
    return r;
  }
  r.OwnMillisecond = ownMillisecond(nodeIdentity(r.Creds.NodeID, "", 0));
  // A missing state file is an empty state, meaning a node with no record yet. An unreadable one
  // leaves State empty with StateProblem set, and showText reports it as ignored by the node.
  if (!present(contactStatePath(places.CredentialFile))) {
    r.State = contactState{};
  } else if (Result<contactState> read = readContactState(places.CredentialFile)) {
    r.State = std::move(read).value();
  } else {
    r.StateProblem = read.error().text();
  }

  healthFacts health;
  health.Scheduled = r.Scheduler.Scheduled;
  health.TimerAndCron = r.SchedulerName == "both";
  health.ScheduledExecutable = places.InstallTarget;
  // A missing installed copy matters only while something schedules it.
  health.ScheduledExecutableMissing = r.Scheduler.Scheduled && !r.Installed.Present;
  // A record exists only once a run stored an outcome. Times that do not parse leave LastSuccessAt
  // or FailingSince empty.
  if (r.State && !r.State->LastRun.Outcome.empty()) {
    health.HasRecord = true;
    health.LastOutcome = r.State->LastRun.Outcome;
    health.LastError = r.State->LastRun.Error;
    health.LastSuccessAt = text::parseRFC3339(r.State->LastSuccessAt);
    health.FailingSince = text::parseRFC3339(r.State->FailingSince);
  }
  r.Problems = unhealthyReasons(health, now);
  // Being unscheduled outranks unhealthy: an unscheduled node with a failed last run exits 3,
  // although its reasons are still listed.
  r.Status = !r.Scheduler.Scheduled ? unscheduledNode : r.Problems.empty() ? healthyNode : unhealthyNode;
  return r;
}

namespace {

std::string whenText(const std::string& rfc3339, int64_t now) {
  const std::optional<int64_t> t = text::parseRFC3339(rfc3339);
  // Empty or unparsable stored times read "none yet".
  return t ? describeTime(*t, now) : "none yet";
}

void showText(const nodeReport& r, int64_t now) {
  line("credential file", r.CredentialText);
  if (r.Enrolled) {
    line("node id", r.Creds.NodeID);
    line("label", r.Creds.NodeLabel);
    line("server", r.Creds.Server);
  }
  line("scheduler", r.Scheduler.Text);
  if (r.OtherScheduledFile) line("scheduled runs read", r.ScheduledCredentialFile + " (not this credential file)");
  line("installed copy", r.Installed.Text);
  line("previous copy", r.Previous.Text);
  // Without an enrolled node only the credential, schedule and copy lines appear.
  if (!r.Enrolled) return;
  if (!r.State) {
    line("run record", contactStatePath(r.CredentialFile) + " (ignored by the node: " + r.StateProblem + ")");
  } else {
    const contactState& st = *r.State;
    line("last heartbeat", whenText(st.LastHeartbeatAt, now));
    line("last inventory", whenText(st.LastInventoryAt, now));
    line("last successful run", whenText(st.LastSuccessAt, now));
    if (st.LastRun.Outcome.empty()) {
      line("last run", "none yet");
    } else {
      std::string run = whenText(st.LastRun.EndedAt, now) + ", started by " + st.LastRun.StartedBy + ": " +
                        st.LastRun.Outcome;
      if (!st.LastRun.Error.empty()) run += " (" + st.LastRun.Error + ")";
      line("last run", run);
    }
    if (!st.FailingSince.empty()) {
      line("failing since", whenText(st.FailingSince, now) + ", " + plural(st.FailedRunsInARow, "failed run") +
                                " in a row");
    }
  }
  // Printed for every enrolled node, even when the state file was ignored, since it depends only
  // on the node id.
  line("own second", ownSecondText(r.OwnMillisecond) + " (cron-started runs contact the server then, each minute)");
  if (r.State) {
    const contactState& st = *r.State;
    line("server failures in a row", std::to_string(st.Failures));
    const std::optional<int64_t> until = deferredUntil(st.NextContactAt, now);
    line("next contact", until ? describeTime(*until, now) + " (scheduled runs wait until then)" : "at the next run");
    if (!st.RolloutVersion.empty()) {
      // The install time is the first sighting plus the node's rollout minute in seconds; minute 7
      // means 420 seconds after the version was first seen.
      const int64_t from =
          st.RolloutFirstSeenAt + rolloutMinute(nodeIdentity(r.Creds.NodeID, "", 0), st.RolloutVersion) * 60;
      line("rollout", st.RolloutVersion + " offered since " + describeTime(st.RolloutFirstSeenAt, now) +
                          "; scheduled runs install it from " + describeTime(from, now));
    }
    if (!st.RefusedVersion.empty()) {
      line("refused release",
           st.RefusedVersion + " at " + describeTime(st.RefusedAt, now) + ": " + st.RefusedReason);
    }
    // An empty outcome and "none" both mean there is no update step to show.
    if (!st.Update.Outcome.empty() && st.Update.Outcome != "none") {
      std::string update = st.Update.Outcome;
      if (!st.Update.Version.empty()) update += " " + st.Update.Version;
      if (!st.Update.Reason.empty()) update += ": " + st.Update.Reason;
      line("last update step", update);
    }
  }
  for (const std::string& problem : r.Problems) line("unhealthy", problem);
}

}  // namespace

int showStatus(const nodePlaces& places, int64_t now, statusFormat format) {
  const nodeReport r = gatherReport(places, now);
  // The credential error goes to standard error, so standard output stays a single JSON object.
  if (!r.CredentialProblem.empty()) {
    say(standardError, {"sarnik-nodectl: read credential file " + places.CredentialFile + ":", r.CredentialProblem});
  }
  if (format == statusFormat::json) {
    writeAllTo(standardOutput, statusJSON(r, now) + "\n");
  } else {
    showText(r, now);
  }
  return r.Status;
}

}  // namespace sarnik::nodectl
