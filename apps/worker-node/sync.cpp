/*
 * Runs one sync pass. It reads the stored credentials, optionally stops, and optionally checks for
 * an update. With no stored token it enrolls, storing the credentials through a writer prepared
 * before the request. Otherwise it fetches the policy, saves the policy's intervals, runs
 * collection, and uploads a heartbeat or inventory when each is due. Only after those uploads
 * succeed does it save their times. The report passed in collects what happened.
 */
#include "apps/worker-node/sync.h"

#include <chrono>
#include <ctime>

#include "apps/worker-node/messages.h"
#include "apps/worker-node/server/api_request.h"
#include "apps/worker-node/server/endpoints.h"
#include "platform/text/text.h"

namespace sarnik {
namespace {

// The time limit for each policy, enrollment and upload request.
constexpr auto requestLimit = std::chrono::seconds(30);

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

// Entries without "free_bytes", or with a value that is not a uint64_t, are skipped; an empty list
// gives 0.
uint64_t largestFreeBytes(const std::vector<json::object>& storage) {
  uint64_t best = 0;
  for (const json::object& entry : storage) {
    auto it = entry.find("free_bytes");
    if (it == entry.end()) continue;
    if (const auto* v = std::get_if<uint64_t>(&it->second.V); v != nullptr && *v > best) best = *v;
  }
  return best;
}

Error runEnrolled(const std::string& credentialFile, credentials& creds, const syncSteps& steps, syncReport& report) {
  Result<policy> answered =
      apiRequest<policy>("GET", creds.Server + std::string(configPath), creds.Token, noBody, requestLimit);
  if (!answered) return answered.error();
  const policy& pol = *answered;
  report.ServerAnswered = true;
  creds.InventoryIntervalMinutes = pol.InventoryIntervalMinutes;
  creds.HeartbeatIntervalMinutes = pol.HeartbeatIntervalMinutes;
  // The new intervals are saved before the pause check, so a paused node still keeps the latest
  // policy.
  if (auto err = writeCredentials(credentialFile, creds)) return err;
  if (!pol.UploadsEnabled) {
    report.Paused = true;
    say(standardOutput, {"Upload paused by administrator"});
    return Error();
  }

  // Collection gets a copy of the credentials and runs to completion before the heartbeat and
  // inventory are considered.
  if (steps.processCollectionTasks) steps.processCollectionTasks(pol.CollectionParallelism, creds);

  const int64_t current = now();
  const bool heartbeatDue = uploadDue(current, creds.LastHeartbeatAt, creds.HeartbeatIntervalMinutes);
  const bool inventoryDue = uploadDue(current, creds.LastInventoryAt, creds.InventoryIntervalMinutes);
  if (!heartbeatDue && !inventoryDue) {
    say(standardOutput, {"Node is up to date"});
    return Error();
  }
  // Changes wait in a copy so that a failed upload saves nothing of this step.
  credentials updated = creds;
  if (heartbeatDue) {
    // The heartbeat reports the largest free space of any single storage entry, not their sum.
    json::object body{{"free_bytes", largestFreeBytes(storageInventory())}, {"status", "idle"}};
    if (auto err = apiSend("POST", creds.Server + std::string(heartbeatPath), creds.Token, body, requestLimit))
      return err;
    updated.LastHeartbeatAt = current;
    report.HeartbeatSentAt = current;
    say(standardOutput, {"Heartbeat uploaded"});
  }
  if (inventoryDue) {
    inventory inv = collectInventory(creds.NodeLabel);
    if (auto err = apiSend("POST", creds.Server + std::string(inventoryPath), creds.Token, inv, requestLimit))
      return err;
    updated.LastInventoryAt = current;
    report.InventorySentAt = current;
    say(standardOutput, {"Inventory uploaded"});
  }
  // The heartbeat's new time is kept only if the inventory upload also succeeds.
  creds = updated;
  return writeCredentials(credentialFile, creds);
}

}  // namespace

bool uploadDue(int64_t now, int64_t last, int64_t intervalMinutes) {
  // Signed 64-bit arithmetic that wraps instead of overflowing, whatever the stored values hold.
  const auto elapsed = static_cast<int64_t>(static_cast<uint64_t>(now) - static_cast<uint64_t>(last));
  // A negative interval gives a negative threshold. For example, an interval of -1 is -60 seconds,
  // which is due even when now equals last.
  const auto interval = static_cast<int64_t>(static_cast<uint64_t>(intervalMinutes) * 60u);
  // Due at equality. For example, last = now - 300 and interval 5 give elapsed 300 and interval
  // 300, so the upload is due.
  return !(elapsed < interval);
}

Result<credentials> enroll(const std::string& serverOption, const std::string& label,
                           const std::string& enrollmentCode, const inventory& inv) {
  const std::string server = trimTrailingSlashes(serverOption);
  // The inventory is embedded as already-encoded JSON under "inventory".
  json::object body{{"inventory", json::raw{json::encode(inv)}}};
  std::string_view code = text::trimSpace(enrollmentCode);
  // The code is sent only when it holds more than whitespace, and it is sent trimmed.
  if (!code.empty()) body.emplace("code", std::string(code));

  Result<enrollmentResponse> answered =
      apiRequest<enrollmentResponse>("POST", server + std::string(enrollPath), "", body, requestLimit);
  if (!answered) return answered.error();
  const enrollmentResponse& answer = *answered;
  // The token goes into a header of every later request and both are stored; a control character
  // there could add headers of the server's choosing or cut the value short.
  if (text::hasControlCharacter(answer.NodeID)) {
    return Error::make("enrollment answer: node id holds a control character");
  }
  if (text::hasControlCharacter(answer.Token)) {
    return Error::make("enrollment answer: token holds a control character");
  }
  const int64_t current = now();
  credentials creds;
  creds.Server = server;
  creds.NodeID = answer.NodeID;
  creds.Token = answer.Token;
  creds.NodeLabel = label;
  creds.InventoryIntervalMinutes = answer.InventoryIntervalMinutes;
  creds.HeartbeatIntervalMinutes = answer.HeartbeatIntervalMinutes;
  // Both last times start at the enrollment time, so each first upload waits one full interval.
  creds.LastInventoryAt = current;
  creds.LastHeartbeatAt = current;
  return creds;
}

Error syncNode(const std::string& credentialFile, const std::string& serverOption, const std::string& labelOption,
               const std::string& enrollmentCode, const syncSteps& steps, syncReport* reportTo) {
  syncReport unused;
  // With no report requested, writes go to a local that is then discarded.
  syncReport& report = reportTo != nullptr ? *reportTo : unused;
  Result<credentials> stored = readCredentials(credentialFile);
  if (!stored) return stored.error();
  credentials creds = std::move(stored).value();
  // A refusal from beforeContact sends no request at all, not even the update check.
  if (steps.beforeContact && !steps.beforeContact(creds)) {
    report.Stopped = true;
    return Error();
  }

  if (steps.checkForUpdate) {
    // The stored server wins over the option; a server left empty in the file falls back to the
    // option.
    Result<bool> installed = steps.checkForUpdate(trimTrailingSlashes(creds.Server.empty() ? serverOption : creds.Server));
    if (!installed) {
      // A failed update check only prints a message, and the pass goes on.
      say(standardError, {"Update check skipped:", installed.error().shown()});
    } else if (*installed) {
      return Error();  // the new executable serves from the next run
    }
    if (steps.stopWhenUnreachable) {
      // Checked only after the update step, so a failing manifest request can end the run before
      // the policy or enrollment request.
      if (Error down = serverUnreachable()) return down;
    }
  }

  if (creds.Token.empty()) {
    // The file that will keep the token is made ready first: a token the server handed out
    // and the node then could not store would leave an orphan node on every retry.
    Result<credentialWriter> out = credentialWriter::prepare(credentialFile);
    if (!out) return out.error();
    // Enrollment always uses the server option and label option, even if the file already names a
    // server.
    Result<credentials> enrolled = enroll(serverOption, labelOption, enrollmentCode, collectInventory(labelOption));
    if (!enrolled) return enrolled.error();
    report.ServerAnswered = true;
    if (auto err = out->write(*enrolled)) return err;
    // The node id is printed through text::printable.
    say(standardOutput, {"Node registered successfully:", text::printable(enrolled->NodeID)});
    return Error();
  }
  return runEnrolled(credentialFile, creds, steps, report);
}

}  // namespace sarnik
