#pragma once
// A run's dealings with the contact state: whether a scheduled run may contact the server now,
// its wait for the node's own millisecond under cron, the rollout and refusal rules of the update
// check, and, written last, the state after the run with the record of the run.
//
//   contactSession contact(credentialFile, {.Scheduled = true, .CronStarted = true, .HostName = hostName()});
//   steps.beforeContact = [&](const credentials& c) { return contact.beforeContact(c); };
//   ... checkForUpdate(url, contact.updateRules()) ...
//   contact.finish(runError, report, runOutcome::failed, "Sarnik node error: ...");

#include <cstdint>
#include <string>

#include "apps/worker-node/contact/state.h"
#include "apps/worker-node/server/credentials.h"
#include "apps/worker-node/sync.h"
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

// How a run ended, as its record keeps it.
enum class runOutcome { ok, paused, deferred, failed };

class contactSession {
 public:
  // Reads the state; one that cannot be read is reported in one line and counts as empty.
  contactSession(std::string credentialFile, contactRun run);

  // A scheduled run while another scheduled run of the node still goes on (a run that took longer
  // than the minute under cron) prints "Another run of this node is still in progress" and
  // returns false, as does one before the next contact time, which prints "Server contact
  // deferred until <time>"; a cron-started run then waits for the node's own millisecond.
  bool beforeContact(const credentials& creds);
  // The rollout minute for scheduled runs, the refusals remembered for an hour, and the update's
  // outcome for the record.
  sarnik::updateRules updateRules();
  // The update check's error, for the record (a refusal is known already).
  void updateFailed(const Error& err);
  // Counts the run's outcome, records the run and writes the state; a failed write is one line on
  // standard error. printed: the run's last message, for a failed run. A run that found another
  // one going on records nothing.
  void finish(const Error& runError, const syncReport& report, runOutcome outcome, const std::string& printed);

 private:
  std::string credentialFile_;
  contactRun run_;
  int64_t startedAt_ = 0;
  files::fileDescriptor runLock_;  // held by a scheduled run until it ends
  bool overlapped_ = false;
  bool deferred_ = false;
  std::string identity_;
  contactState state_;
  updateRecord update_{.Outcome = "none", .Version = "", .Reason = ""};
};

}  // namespace sarnik
