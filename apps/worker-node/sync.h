#pragma once
// The sync cycle: one pass of work after the options are parsed.

#include <cstdint>
#include <functional>
#include <string>

#include "apps/worker-node/inventory/inventory.h"
#include "apps/worker-node/server/credentials.h"
#include "platform/error/error.h"

namespace sarnik {

// The steps of the cycle that other subsystems provide. An empty function means the subsystem
// is not part of this build and its step does nothing.
struct syncSteps {
  // Called with the credentials read, before the first request: false ends the run there
  // without an error (the server is to be left alone for now).
  std::function<bool(const credentials& creds)> beforeContact;
  // The policy fetch or the enrollment succeeded.
  std::function<void()> contactSucceeded;
  // Asks for a newer release and installs it; true when one was put in place.
  std::function<Result<bool>(const std::string& baseURL)> checkForUpdate;
  // Runs the collection slots and returns when all of them have ended.
  std::function<void(int64_t parallelism, credentials creds)> processCollectionTasks;
};

// Due once the interval has passed since last (exactly the interval counts). A last time in the
// future (the clock was set back) keeps it not due until the interval has passed after it.
bool uploadDue(int64_t now, int64_t last, int64_t intervalMinutes);

[[nodiscard]] Error syncNode(const std::string& credentialFile, const std::string& serverOption,
                             const std::string& labelOption, const std::string& enrollmentCode,
                             const syncSteps& steps = {});

[[nodiscard]] Result<credentials> enroll(const std::string& serverOption, const std::string& label,
                                         const std::string& enrollmentCode, const inventory& inv);

}  // namespace sarnik
