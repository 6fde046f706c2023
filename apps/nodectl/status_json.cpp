// status -json: the report as one JSON object, for scripts and monitoring agents.
#include "apps/nodectl/report.h"
#include "apps/worker-node/contact/backoff.h"
#include "apps/worker-node/contact/schedule.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace sarnik::nodectl {
namespace {

// An RFC 3339 time as stored, or null.
json::value time(const std::string& stored) {
  if (!text::parseRFC3339(stored)) return nullptr;
  return stored;
}
json::value time(std::optional<int64_t> seconds) {
  if (!seconds || *seconds == 0) return nullptr;
  return text::rfc3339(*seconds);
}
json::value textOrNull(const std::string& s) {
  if (s.empty()) return nullptr;
  return s;
}

json::value copy(const copyReport& c) {
  if (!c.Present) return nullptr;
  return json::object{{"path", c.Path}, {"version", c.Version ? json::value(*c.Version) : json::value(nullptr)}};
}

}  // namespace

std::string statusJSON(const nodeReport& r, int64_t now) {
  json::array problems;
  for (const std::string& p : r.Problems) problems.emplace_back(p);
  json::object out{
      {"credential_file", r.CredentialFile},
      {"enrolled", r.Enrolled},
      {"node_id", r.Enrolled ? json::value(r.Creds.NodeID) : json::value(nullptr)},
      {"label", r.Enrolled ? json::value(r.Creds.NodeLabel) : json::value(nullptr)},
      {"server", r.Enrolled ? json::value(r.Creds.Server) : json::value(nullptr)},
      {"scheduler", r.SchedulerName},
      {"installed", copy(r.Installed)},
      {"previous", copy(r.Previous)},
      {"healthy", r.Status == healthyNode},
      {"status", static_cast<int64_t>(r.Status)},
      {"problems", problems},
      {"own_second", nullptr},
      {"last_run", nullptr},
      {"last_success", nullptr},
      {"failing_since", nullptr},
      {"failures_in_a_row", nullptr},
      {"server_failures_in_a_row", nullptr},
      {"next_contact", nullptr},
      {"last_heartbeat", nullptr},
      {"last_inventory", nullptr},
      {"update", nullptr},
      {"rollout", nullptr},
      {"refused_release", nullptr},
  };
  if (r.Enrolled) {
    // Milliseconds kept exactly: a decimal number with three places.
    out["own_second"] = json::raw{ownSecondText(r.OwnMillisecond)};
  }
  if (r.State) {
    const contactState& st = *r.State;
    if (!st.LastRun.Outcome.empty()) {
      out["last_run"] = json::object{{"at", time(st.LastRun.EndedAt)},
                                     {"started_at", time(st.LastRun.StartedAt)},
                                     {"started_by", st.LastRun.StartedBy},
                                     {"ok", st.LastRun.Outcome != "failed"},
                                     {"outcome", st.LastRun.Outcome},
                                     {"error", textOrNull(st.LastRun.Error)}};
      out["failures_in_a_row"] = st.FailedRunsInARow;
      out["server_failures_in_a_row"] = st.Failures;
      out["update"] = json::object{{"outcome", st.Update.Outcome.empty() ? "none" : st.Update.Outcome},
                                   {"version", textOrNull(st.Update.Version)},
                                   {"reason", textOrNull(st.Update.Reason)}};
    }
    out["last_success"] = time(st.LastSuccessAt);
    out["failing_since"] = time(st.FailingSince);
    out["next_contact"] = time(deferredUntil(st.NextContactAt, now));
    out["last_heartbeat"] = time(st.LastHeartbeatAt);
    out["last_inventory"] = time(st.LastInventoryAt);
    if (!st.RolloutVersion.empty()) {
      const int64_t from =
          st.RolloutFirstSeenAt + rolloutMinute(nodeIdentity(r.Creds.NodeID, "", 0), st.RolloutVersion) * 60;
      out["rollout"] = json::object{{"version", st.RolloutVersion},
                                    {"first_seen", time(st.RolloutFirstSeenAt)},
                                    {"install_from", time(from)}};
    }
    if (!st.RefusedVersion.empty()) {
      out["refused_release"] = json::object{{"version", st.RefusedVersion},
                                            {"sha256", st.RefusedSHA256},
                                            {"at", time(st.RefusedAt)},
                                            {"reason", st.RefusedReason}};
    }
  }
  return json::encode(out);
}

}  // namespace sarnik::nodectl
