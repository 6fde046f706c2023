#pragma once
// The contact state: what a node remembers of the server between runs and the record of its last
// run, beside its credential file ("<credential file>.state", 0600), so that the credential file
// keeps only its own members.
//
//   contactState state;
//   if (Result<contactState> read = readContactState(credentialFile)) state = *read;
//   else say(standardError, {"Contact state ignored:", read.error().shown()});   // counts as empty
//   ...
//   if (auto err = writeContactState(credentialFile, state)) ...

#include <cstdint>
#include <string>

#include "apps/worker-node/node_paths.h"
#include "platform/error/error.h"
#include "platform/json/json.h"

namespace sarnik {

// The last run of the node, scheduled or by hand.
struct runRecord {
  std::string StartedAt;  // RFC 3339 UTC, whole seconds
  std::string EndedAt;
  std::string StartedBy;  // "cron", "timer" or "hand"
  std::string Outcome;    // "ok", "paused", "deferred" or "failed"
  std::string Error;      // for "failed": the message the run printed last
};
constexpr auto jsonRecord(const runRecord*) {
  using R = runRecord;
  return json::record<R>("runRecord", json::field("started_at", &R::StartedAt), json::field("ended_at", &R::EndedAt),
                         json::field("started_by", &R::StartedBy), json::field("outcome", &R::Outcome),
                         json::field("error", &R::Error));
}

// What the update step of the last run came to.
struct updateRecord {
  std::string Outcome;  // "none", "installed", "refused" or "failed"
  std::string Version;  // for installed and refused
  std::string Reason;   // for refused and failed
};
constexpr auto jsonRecord(const updateRecord*) {
  using R = updateRecord;
  return json::record<R>("updateRecord", json::field("outcome", &R::Outcome), json::field("version", &R::Version),
                         json::field("reason", &R::Reason));
}

struct contactState {
  int64_t Failures = 0;       // failed runs in a row
  int64_t NextContactAt = 0;  // seconds since the epoch; 0: any time
  // The newest release offered and when this node first saw it offered.
  std::string RolloutVersion;
  int64_t RolloutFirstSeenAt = 0;
  // The last release refused on its signature, digest or start check; one refused after its
  // download is not fetched again for an hour.
  std::string RefusedVersion;
  std::string RefusedSHA256;
  std::string RefusedReason;
  int64_t RefusedAt = 0;
  bool RefusedDownloaded = false;

  // The run record: the last run, failed runs in a row and since when, and what was last sent.
  // Times are RFC 3339 UTC; empty for none yet.
  runRecord LastRun;
  int64_t FailedRunsInARow = 0;
  std::string FailingSince;   // start of the first failed run in a row
  std::string LastSuccessAt;  // end of the last run that did not fail
  std::string LastHeartbeatAt;  // heartbeat and inventory as actually sent
  std::string LastInventoryAt;
  updateRecord Update;
};
constexpr auto jsonRecord(const contactState*) {
  using R = contactState;
  return json::record<R>("contactState", json::field("failures", &R::Failures),
                         json::field("next_contact_at", &R::NextContactAt),
                         json::field("rollout_version", &R::RolloutVersion),
                         json::field("rollout_first_seen_at", &R::RolloutFirstSeenAt),
                         json::field("refused_version", &R::RefusedVersion),
                         json::field("refused_sha256", &R::RefusedSHA256),
                         json::field("refused_reason", &R::RefusedReason),
                         json::field("refused_at", &R::RefusedAt),
                         json::field("refused_downloaded", &R::RefusedDownloaded),
                         json::field("last_run", &R::LastRun),
                         json::field("failed_runs_in_a_row", &R::FailedRunsInARow),
                         json::field("failing_since", &R::FailingSince),
                         json::field("last_success_at", &R::LastSuccessAt),
                         json::field("last_heartbeat_at", &R::LastHeartbeatAt),
                         json::field("last_inventory_at", &R::LastInventoryAt),
                         json::field("update", &R::Update));
}

// The state beside the credential file; an empty state when there is none. A link, another
// user's file, a file over 64 KiB or one that is not a JSON object of this shape is an error: the
// caller counts it as empty.
[[nodiscard]] Result<contactState> readContactState(const std::string& credentialFile);

// Replaces the state in one step (temporary file, rename) under the credential file's lock,
// making the credential file's folder (0700) when it is missing.
[[nodiscard]] Error writeContactState(const std::string& credentialFile, const contactState& state);

}  // namespace sarnik
