#pragma once
// A run's dealings with the contact state: whether a scheduled run may contact the server now,
// its wait for the node's own millisecond under cron, the rollout and refusal rules of the update
// check, and the state written after the run from what the server said.
//
//   contactSession contact(credentialFile, {.Scheduled = true, .CronStarted = true, .HostName = hostName()});
//   steps.beforeContact = [&](const credentials& c) { return contact.beforeContact(c); };
//   steps.contactSucceeded = [&] { contact.contactSucceeded(); };
//   ... checkForUpdate(url, contact.updateRules()) ...
//   contact.finish(runError);

#include <cstdint>
#include <functional>
#include <string>

#include "apps/worker-node/contact/state.h"
#include "apps/worker-node/server/credentials.h"
#include "apps/worker-node/update/update.h"
#include "platform/error/error.h"
#include "platform/files/files.h"

namespace sarnik {

struct contactRun {
  bool Scheduled = false;    // started by cron or the timer, not by hand
  bool CronStarted = false;  // started by cron: waits for the node's own millisecond
  std::string HostName;      // for the identity of a node not yet enrolled
  uint64_t UserID = 0;
};

class contactSession {
 public:
  // Reads the state; one that cannot be read is reported in one line and counts as empty.
  contactSession(std::string credentialFile, contactRun run);

  // A scheduled run while another scheduled run of the node still goes on (a run that took longer
  // than the minute under cron) prints "Another run of this node is still in progress" and
  // returns false, as does one before the next contact time, which prints "Server contact
  // deferred until <time>"; a cron-started run then waits for the node's own millisecond.
  bool beforeContact(const credentials& creds);
  void contactSucceeded() { succeeded_ = true; }
  // The rollout minute for scheduled runs and the refusals remembered for an hour.
  sarnik::updateRules updateRules();
  // Notes an installed release (its rollout is over).
  void installed() { state_.RolloutVersion.clear(), state_.RolloutFirstSeenAt = 0; }
  // Counts the run's outcome and writes the state when it changed; a failed write is one line
  // on standard error.
  void finish(const Error& runError);

 private:
  std::string credentialFile_;
  contactRun run_;
  files::fileDescriptor runLock_;  // held by a scheduled run until it ends
  std::string identity_;
  contactState state_;
  std::string stored_;  // the state as read, encoded; empty when it could not be read
  bool succeeded_ = false;
};

// "<credential file>.run.lock": held by each scheduled run of the node for its whole length.
std::string runLockPath(const std::string& credentialFile);

// "2026-12-17 14:03:27 UTC".
std::string utcTimeText(int64_t secondsSinceEpoch);

}  // namespace sarnik
