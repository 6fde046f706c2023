#pragma once
// The sync cycle: one pass of work after the options are parsed.

#include <cstdint>
#include <functional>
#include <string>

#include "apps/worker-node/inventory/inventory.h"
#include "apps/worker-node/server/credentials.h"
#include "platform/error/error.h"

namespace sarnik {

// The steps of the cycle that other subsystems provide. An empty function skips its step: the
// cycle's own tests leave out the subsystems they do not exercise.
struct syncSteps {
  // Called with the credentials read, before the first request: false ends the run there
  // without an error (the server is to be left alone for now).
  std::function<bool(const credentials& creds)> beforeContact;
  // Asks for a newer release and installs it; true when one was put in place.
  std::function<Result<bool>(const std::string& baseURL)> checkForUpdate;
  // Runs the collection slots and returns when all of them have ended.
  std::function<void(int64_t parallelism, credentials creds)> processCollectionTasks;
  // A manifest request that got no answer (the connection refused, or no answer in time) ends the
  // run with its error; the server is not asked for the policy or an enrollment (scheduled runs,
  // so that an outage costs the server one connection per run of a fleet's nodes, not two).
  bool stopWhenUnreachable = false;
};

// What a pass of the cycle did, for the run's record.
struct syncReport {
  bool Stopped = false;         // beforeContact ended the run before any request
  bool ServerAnswered = false;  // the policy fetch or the enrollment succeeded
  bool Paused = false;          // the policy said that uploads are disabled
  int64_t HeartbeatSentAt = 0;  // seconds since the epoch; 0: not sent
  int64_t InventorySentAt = 0;
};

// Due once the interval has passed since last (exactly the interval counts). A last time in the
// future (the clock was set back) keeps it not due until the interval has passed after it.
bool uploadDue(int64_t now, int64_t last, int64_t intervalMinutes);

[[nodiscard]] Error syncNode(const std::string& credentialFile, const std::string& serverOption,
                             const std::string& labelOption, const std::string& enrollmentCode,
                             const syncSteps& steps = {}, syncReport* report = nullptr);

[[nodiscard]] Result<credentials> enroll(const std::string& serverOption, const std::string& label,
                                         const std::string& enrollmentCode, const inventory& inv);

}  // namespace sarnik
