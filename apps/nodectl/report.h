#pragma once
// Everything status and metrics show, gathered once: the credential file, the schedule, the
// installed copies, the contact state with the run record, and the health verdict.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apps/nodectl/nodectl.h"
#include "apps/worker-node/contact/state.h"
#include "apps/worker-node/server/credentials.h"

namespace sarnik::nodectl {

// A program file and the version it answers to -version with.
struct copyReport {
  std::string Path;
  bool Present = false;
  std::optional<std::string> Version;  // none when it could not tell
  std::string Text;                    // "<path> (version 1.9.1)", "none", "<path> (problem)"
};

struct nodeReport {
  std::string CredentialFile;
  std::string CredentialText;       // the status line's value
  std::string CredentialProblem;    // an unreadable file's error, for standard error
  bool Enrolled = false;
  credentials Creds;
  schedulerFacts SchedulerFacts;
  schedulerState Scheduler;
  std::string SchedulerName;        // "timer", "cron", "both" or "none"
  bool OtherScheduledFile = false;  // scheduled runs read another credential file
  std::string ScheduledCredentialFile;
  copyReport Installed;
  copyReport Previous;
  std::optional<contactState> State;  // none: no state, or one the node ignores
  std::string StateProblem;
  int64_t OwnMillisecond = 0;
  std::vector<std::string> Problems;  // unhealthy reasons
  int Status = healthyNode;
};

nodeReport gatherReport(const nodePlaces& places, int64_t now);

// "13.808"
std::string ownSecondText(int64_t ownMillisecond);

// The report as one JSON object (members in name order, times in RFC 3339 UTC, null for what is
// not known), without a final line feed.
std::string statusJSON(const nodeReport& r, int64_t now);

// The report in the Prometheus text exposition format.
std::string metricsText(const nodeReport& r, int64_t now);

}  // namespace sarnik::nodectl
