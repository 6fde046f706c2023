// The health rules of status: what makes an enrolled, scheduled node one to look at.
#include "apps/nodectl/nodectl.h"

namespace sarnik::nodectl {

std::vector<std::string> unhealthyReasons(const healthFacts& facts, int64_t now) {
  std::vector<std::string> reasons;
  if (facts.HasRecord && facts.LastOutcome == "failed") {
    reasons.push_back("the last run failed: " + facts.LastError);
  }
  if (facts.Scheduled && facts.HasRecord) {
    // Since the last success, or, for a node that never had one, since its failures began.
    const std::optional<int64_t> since = facts.LastSuccessAt ? facts.LastSuccessAt : facts.FailingSince;
    if (since && now - *since >= staleRunSeconds) {
      reasons.push_back("no successful run for " + std::to_string((now - *since) / 60) + " minutes");
    }
  }
  if (facts.ScheduledExecutableMissing) {
    reasons.push_back("the scheduled executable is missing: " + facts.ScheduledExecutable);
  }
  if (facts.TimerAndCron) {
    reasons.push_back("two schedules at once: the systemd timer and the cron entry each start a run every minute");
  }
  return reasons;
}

}  // namespace sarnik::nodectl
