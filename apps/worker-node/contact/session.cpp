/*
 * Carries one run's contact state from start to end. The constructor reads the stored state, and
 * beforeContact decides whether a scheduled run contacts the server and waits for the node's own
 * millisecond. The closures from updateRules read and change the rollout and refusal fields during
 * the update check. finish plans the next contact and writes the state with the run record.
 * beforeContact must run before the rules are used, since it sets the identity they digest.
 */
#include "apps/worker-node/contact/session.h"

#include <chrono>
#include <ctime>
#include <random>
#include <thread>

#include "apps/worker-node/contact/backoff.h"
#include "apps/worker-node/contact/schedule.h"
#include "apps/worker-node/messages.h"
#include "apps/worker-node/server/api_request.h"
#include "platform/http/http.h"
#include "platform/text/text.h"

namespace sarnik {
namespace {

// A refused release is not fetched again for this long.
constexpr int64_t refusalSeconds = 3600;

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

// What the run's end says of the server.
serverAnswer answerOf(const Error& runError, bool answered) {
  // An API error's status decides first, and a transport or body-read failure counts as failure.
  // Otherwise a run that heard from the server is a success, and one that did not counts as none,
  // which keeps the stored plan.
  if (const apiError* api = runError.find<apiError>()) return answerForStatus(api->Status);
  if (runError.find<http::transportFailure>() != nullptr || runError.find<http::bodyReadFailure>() != nullptr) {
    return serverAnswer::failure;
  }
  return answered ? serverAnswer::success : serverAnswer::none;
}

const char* outcomeName(runOutcome outcome) {
  switch (outcome) {
    case runOutcome::ok:
      return "ok";
    case runOutcome::paused:
      return "paused";
    case runOutcome::deferred:
      return "deferred";
    case runOutcome::failed:
      return "failed";
  }
  return "failed";
}

}  // namespace

contactSession::contactSession(std::string credentialFile, contactRun run)
    : credentialFile_(std::move(credentialFile)), run_(std::move(run)), startedAt_(now()) {
  Result<contactState> read = readContactState(credentialFile_);
  // An unreadable state leaves state_ at its defaults, so the run acts as a node with no history.
  if (!read) {
    say(standardError, {"Contact state ignored:", read.error().shown()});
    return;
  }
  state_ = std::move(read).value();
}

bool contactSession::beforeContact(const credentials& creds) {
  identity_ = nodeIdentity(creds.NodeID, run_.HostName, run_.UserID);
  if (!run_.Scheduled) return true;
  // Cron starts the next run whatever became of the last one. A lock that cannot be had for any
  // other reason (a read-only folder) stops nothing: the run goes on without it.
  Result<files::fileDescriptor> lock = files::lockFile(runLockPath(credentialFile_), std::chrono::milliseconds(0));
  if (lock) {
    runLock_ = std::move(lock).value();
  } else if (files::isLockBusy(lock.error())) {
    say(standardOutput, {"Another run of this node is still in progress"});
    overlapped_ = true;
    return false;
  }
  if (std::optional<int64_t> until = deferredUntil(state_.NextContactAt, now())) {
    say(standardOutput, {"Server contact deferred until", text::utcTime(*until)});
    // finish then records the run as deferred and keeps the stored update record.
    deferred_ = true;
    return false;
  }
  if (run_.CronStarted) {
    std::this_thread::sleep_for(
        cronWait(millisecondOfMinute(std::chrono::system_clock::now()), ownMillisecond(identity_)));
  }
  return true;
}

updateRules contactSession::updateRules() {
  sarnik::updateRules rules;
  rules.installNow = [this](std::string_view version) {
    const int64_t current = now();
    // A first sighting, or one stored in the future beyond any clock correction.
    if (state_.RolloutVersion != version || state_.RolloutFirstSeenAt - current > refusalSeconds) {
      state_.RolloutVersion = std::string(version);
      state_.RolloutFirstSeenAt = current;
    }
    if (!run_.Scheduled) return true;
    // A scheduled run installs once its rollout minute has passed since the first sighting. With a
    // minute of 40 (2,400 s), a run 2,399 s after first seeing the version declines and one at
    // 2,400 s installs.
    return current - state_.RolloutFirstSeenAt >= rolloutMinute(identity_, version) * 60;
  };
  // Skips only a downloaded refusal of the same version and digest (case ignored) made 0 to 3,599
  // s ago. A refusal dated in the future does not skip.
  rules.refusedEarlier = [this](std::string_view version, std::string_view sha256) -> std::optional<std::string> {
    const int64_t age = now() - state_.RefusedAt;
    if (!state_.RefusedDownloaded || state_.RefusedVersion != version ||
        !text::equalsIgnoreCase(state_.RefusedSHA256, sha256) || age < 0 || age >= refusalSeconds) {
      return std::nullopt;
    }
    update_ = {.Outcome = "refused", .Version = std::string(version), .Reason = state_.RefusedReason};
    return "release " + text::printable(version) + " was refused at " + text::utcTime(state_.RefusedAt) +
           " and is not downloaded again before " + text::utcTime(state_.RefusedAt + refusalSeconds) + ": " +
           text::printable(state_.RefusedReason);
  };
  rules.refused = [this](std::string_view version, std::string_view sha256, const Error& reason, bool downloaded) {
    update_ = {.Outcome = "refused", .Version = std::string(version), .Reason = reason.text()};
    // The same refusal again (a signature, checked on every run) keeps its first time.
    if (state_.RefusedVersion == version && state_.RefusedSHA256 == sha256 && state_.RefusedReason == reason.text() &&
        state_.RefusedDownloaded == downloaded) {
      return;
    }
    state_.RefusedVersion = std::string(version);
    state_.RefusedSHA256 = std::string(sha256);
    state_.RefusedReason = reason.text();
    state_.RefusedAt = now();
    state_.RefusedDownloaded = downloaded;
  };
  rules.installed = [this](std::string_view version) {
    update_ = {.Outcome = "installed", .Version = std::string(version), .Reason = ""};
    state_.RolloutVersion.clear();
    state_.RolloutFirstSeenAt = 0;
  };
  return rules;
}

void contactSession::updateFailed(const Error& err) {
  // A refusal already recorded by the rules is kept, so the record shows why rather than the
  // check's later error.
  if (update_.Outcome != "refused") update_ = {.Outcome = "failed", .Version = "", .Reason = err.text()};
}

void contactSession::finish(const Error& runError, const syncReport& report, runOutcome outcome,
                            const std::string& printed) {
  if (overlapped_) return;  // the run still going on keeps the record
  std::optional<int64_t> retryAfter;
  serverAnswer answer = answerOf(runError, report.ServerAnswered);
  // The server asked to be left alone, whatever became of the rest of the run.
  if (Error wait = serverAskedToWait()) {
    answer = serverAnswer::failure;
    if (const apiError* api = wait.find<apiError>()) retryAfter = api->RetryAfter;
  }
  const int64_t ended = now();
  std::random_device random;
  // Two draws from random_device are joined into the 64-bit value planNextContact uses to pick
  // within its range.
  const uint64_t draw = (uint64_t{random()} << 32) | random();
  const contactPlan plan = planNextContact(answer, retryAfter, state_.Failures, state_.NextContactAt, ended, draw);
  state_.Failures = plan.Failures;
  state_.NextContactAt = plan.NextContactAt;

  if (deferred_) outcome = runOutcome::deferred;
  state_.LastRun = {.StartedAt = text::rfc3339(startedAt_),
                    .EndedAt = text::rfc3339(ended),
                    .StartedBy = !run_.Scheduled ? "hand" : run_.CronStarted ? "cron" : "timer",
                    .Outcome = outcomeName(outcome),
                    .Error = outcome == runOutcome::failed ? printed : ""};
  if (outcome == runOutcome::failed) {
    // Post-increment: FailingSince is set only when the count was 0, the first failure in a row; a
    // count of 1 becomes 2 and keeps the first start time.
    if (state_.FailedRunsInARow++ == 0) state_.FailingSince = text::rfc3339(startedAt_);
  } else if (outcome != runOutcome::deferred) {
    state_.FailedRunsInARow = 0;
    state_.FailingSince.clear();
    state_.LastSuccessAt = text::rfc3339(ended);
  }
  if (report.HeartbeatSentAt != 0) state_.LastHeartbeatAt = text::rfc3339(report.HeartbeatSentAt);
  if (report.InventorySentAt != 0) state_.LastInventoryAt = text::rfc3339(report.InventorySentAt);
  if (!deferred_) state_.Update = update_;

  if (Error err = writeContactState(credentialFile_, state_)) {
    say(standardError, {"Run record not saved:", err.shown()});
  }
}

}  // namespace sarnik
