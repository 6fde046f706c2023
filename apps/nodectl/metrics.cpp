// metrics: the report in the Prometheus text exposition format (version 0.0.4), for
// node_exporter's textfile collector or any scraper that reads a file.
#include <string>

#include "apps/nodectl/report.h"
#include "apps/worker-node/contact/backoff.h"
#include "apps/worker-node/messages.h"
#include "platform/files/files.h"
#include "platform/text/text.h"

namespace sarnik::nodectl {
namespace {

// A label value: backslash, double quote and line feed escaped; the rest as it stands.
std::string labelValue(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

class exposition {
 public:
  // A gauge family with its help text; samples follow with sample().
  void gauge(std::string_view name, std::string_view help) {
    out_ += "# HELP " + std::string(name) + " " + std::string(help) + "\n";
    out_ += "# TYPE " + std::string(name) + " gauge\n";
  }
  void sample(std::string_view name, const std::string& labels, int64_t value) {
    out_ += std::string(name) + labels + " " + std::to_string(value) + "\n";
  }
  void sample(std::string_view name, const std::string& labels, const std::string& value) {
    out_ += std::string(name) + labels + " " + value + "\n";
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// A stored RFC 3339 time as seconds; none when empty.
std::optional<int64_t> seconds(const std::string& stored) { return text::parseRFC3339(stored); }

}  // namespace

std::string metricsText(const nodeReport& r, int64_t now) {
  exposition m;
  const std::optional<contactState>& st = r.State;
  const bool recorded = st && !st->LastRun.Outcome.empty();

  m.gauge("sarnik_node_info", "The node: its id, the installed copy's version and the scheduler; always 1.");
  m.sample("sarnik_node_info",
           "{node_id=\"" + labelValue(r.Enrolled ? r.Creds.NodeID : "") + "\",version=\"" +
               labelValue(r.Installed.Version.value_or("")) + "\",scheduler=\"" + r.SchedulerName + "\"}",
           1);
  m.gauge("sarnik_node_enrolled", "1 when the credential file holds an enrolled node.");
  m.sample("sarnik_node_enrolled", "", r.Enrolled ? 1 : 0);
  m.gauge("sarnik_node_healthy", "1 when status finds the node healthy (exit status 0).");
  m.sample("sarnik_node_healthy", "", r.Status == healthyNode ? 1 : 0);
  m.gauge("sarnik_node_last_run_timestamp_seconds", "End of the last run, in seconds since the epoch.");
  if (recorded) {
    if (std::optional<int64_t> t = seconds(st->LastRun.EndedAt)) m.sample("sarnik_node_last_run_timestamp_seconds", "", *t);
  }
  m.gauge("sarnik_node_last_run_ok", "1 when the last run did not fail.");
  if (recorded) m.sample("sarnik_node_last_run_ok", "", st->LastRun.Outcome == "failed" ? 0 : 1);
  m.gauge("sarnik_node_last_success_timestamp_seconds", "End of the last run that did not fail.");
  if (st) {
    if (std::optional<int64_t> t = seconds(st->LastSuccessAt)) m.sample("sarnik_node_last_success_timestamp_seconds", "", *t);
  }
  m.gauge("sarnik_node_failures_in_a_row", "Failed runs in a row.");
  if (recorded) m.sample("sarnik_node_failures_in_a_row", "", st->FailedRunsInARow);
  m.gauge("sarnik_node_server_failures_in_a_row", "Runs in a row that failed on the server or the connection.");
  if (st) m.sample("sarnik_node_server_failures_in_a_row", "", st->Failures);
  m.gauge("sarnik_node_next_contact_timestamp_seconds",
          "When scheduled runs contact the server again; 0 when at the next run.");
  if (st) m.sample("sarnik_node_next_contact_timestamp_seconds", "", deferredUntil(st->NextContactAt, now).value_or(0));
  m.gauge("sarnik_node_last_heartbeat_timestamp_seconds", "When the last heartbeat was sent.");
  if (st) {
    if (std::optional<int64_t> t = seconds(st->LastHeartbeatAt)) m.sample("sarnik_node_last_heartbeat_timestamp_seconds", "", *t);
  }
  m.gauge("sarnik_node_last_inventory_timestamp_seconds", "When the last inventory was sent.");
  if (st) {
    if (std::optional<int64_t> t = seconds(st->LastInventoryAt)) m.sample("sarnik_node_last_inventory_timestamp_seconds", "", *t);
  }
  m.gauge("sarnik_node_own_second_seconds", "The node's own moment of the minute under cron.");
  if (r.Enrolled) m.sample("sarnik_node_own_second_seconds", "", ownSecondText(r.OwnMillisecond));
  m.gauge("sarnik_node_update_refused", "1 for a release the node refused on its signature, digest or start check.");
  if (st && !st->RefusedVersion.empty()) {
    m.sample("sarnik_node_update_refused", "{version=\"" + labelValue(st->RefusedVersion) + "\"}", 1);
  }
  return m.take();
}

int showMetrics(const nodePlaces& places, int64_t now, const std::string& outputFile) {
  const std::string text = metricsText(gatherReport(places, now), now);
  if (outputFile.empty()) {
    writeAllTo(standardOutput, text);
    return 0;
  }
  // A collector reads the file as another user: readable by all, like the files it sits among.
  if (Error err = files::replaceFile(outputFile, text, 0644)) {
    say(standardError, {"sarnik-nodectl: write metrics:", err.shown()});
    return 1;
  }
  return 0;
}

}  // namespace sarnik::nodectl
