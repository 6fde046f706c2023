#pragma once
// The contact state: what a node remembers of the server between runs, beside its credential
// file ("<credential file>.state", 0600), so that the credential file keeps only its own members.
//
//   contactState state;
//   if (Result<contactState> read = readContactState(credentialFile)) state = *read;
//   else say(standardError, {"Contact state ignored:", read.error().shown()});   // counts as empty
//   ...
//   if (auto err = writeContactState(credentialFile, state)) ...

#include <cstdint>
#include <string>

#include "platform/error/error.h"
#include "platform/json/json.h"

namespace sarnik {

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
                         json::field("refused_downloaded", &R::RefusedDownloaded));
}

// "<credential file>.state".
std::string contactStatePath(const std::string& credentialFile);

// The state beside the credential file; an empty state when there is none. A link, another
// user's file, a file over 64 KiB or one that is not a JSON object of this shape is an error: the
// caller counts it as empty.
[[nodiscard]] Result<contactState> readContactState(const std::string& credentialFile);

// Replaces the state in one step (temporary file, rename) under the credential file's lock,
// making the credential file's folder (0700) when it is missing.
[[nodiscard]] Error writeContactState(const std::string& credentialFile, const contactState& state);

}  // namespace sarnik
