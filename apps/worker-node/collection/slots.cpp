// Collection slots: each claims one task, fetches one page for it and reports the outcome.

#include <system_error>
#include <thread>

#include "apps/worker-node/collection/collection.h"
#include "apps/worker-node/collection/page.h"
#include "apps/worker-node/messages.h"
#include "apps/worker-node/server/api_request.h"
#include "platform/http/http.h"

namespace sarnik {
namespace {

constexpr std::string_view claimPath = "/api/backend/worker-nodes/collection/claim";
constexpr std::string_view taskPathPrefix = "/api/backend/worker-nodes/collection/";
constexpr auto claimLimit = std::chrono::seconds(120);
constexpr auto failureLimit = std::chrono::seconds(30);
constexpr auto completionLimit = std::chrono::seconds(600);

struct failureReport {
  std::string Error;
};
constexpr auto jsonRecord(const failureReport*) {
  return json::record<failureReport>("failureReport", json::field("error", &failureReport::Error));
}

struct completionAnswer {
  int64_t WorksProcessed = 0;
};
constexpr auto jsonRecord(const completionAnswer*) {
  return json::record<completionAnswer>("completionAnswer",
                                        json::field("works_processed", &completionAnswer::WorksProcessed));
}

// The task id comes from the server and is escaped as one segment, so that no id can lead a
// report to another endpoint ("../", "?") or into the request's header lines (CR, LF).
std::string taskURL(const credentials& creds, std::string_view taskID, std::string_view action) {
  return creds.Server + std::string(taskPathPrefix) + http::escapePathSegment(taskID) + std::string(action);
}

void runSlot(int slot, const credentials& creds, const harvestSettings& settings) {
  if (Error err = processCollectionTask(creds, settings)) {
    writeAllTo(standardError, "Metadata collection slot " + std::to_string(slot) + " skipped: " + err.text() + "\n");
  }
}

}  // namespace

pageResult fetchPage(const collectionTask& task, const harvestSettings& settings) {
  const fetchOptions& opt = settings.Fetch;
  if (task.Source == "crossref") return fetchCrossrefPage(settings.Crossref, task, opt);
  if (task.Source == "datacite") return fetchJSONSourcePage(settings.DataCite, task, opt);
  if (task.Source == "europepmc") return fetchJSONSourcePage(settings.EuropePMC, task, opt);
  if (task.Source == "arxiv") return fetchArxivPage(settings.Arxiv, task, opt);
  return fetchOpenAlexPage(settings.OpenAlex, task, opt);
}

Error processCollectionTask(credentials creds, const harvestSettings& settings) {
  collectionTask task;
  if (Error err = apiRequestWithTimeout("POST", creds.Server + std::string(claimPath), creds.Token, noBody,
                                        claimLimit, &task)) {
    return err;
  }
  if (!task.Available) {
    say(standardOutput, {"No metadata task available"});
    return Error();
  }

  pageResult page = fetchPage(task, settings);
  if (page.Err) {
    // Only the fetch error is the slot's outcome; the report's own fate is not looked at.
    (void)apiRequestWithTimeout("POST", taskURL(creds, task.TaskID, "/fail"), creds.Token,
                                failureReport{page.Err.text()}, failureLimit);
    return page.Err;
  }

  std::string body = completionBody(page);
  page.Records.reset();  // the body holds every record now
  completionAnswer answer;
  if (Error err = apiRequestEncoded("POST", taskURL(creds, task.TaskID, "/complete"), creds.Token, std::move(body),
                                    completionLimit,
                                    [&answer](std::string_view text) { return json::decode(text, answer); })) {
    return err;
  }
  const std::string& name = task.TaskLabel.empty() ? task.Query : task.TaskLabel;
  writeAllTo(standardOutput,
             "Metadata task completed: " + name + " (" + std::to_string(answer.WorksProcessed) + " works)\n");
  return Error();
}

void processCollectionTasks(int64_t parallelism, credentials creds, const harvestSettings& settings) {
  const int n = parallelism < 1 ? 1 : parallelism > 8 ? 8 : static_cast<int>(parallelism);
  std::vector<std::thread> workers;
  std::vector<int> unstarted;
  workers.reserve(static_cast<size_t>(n));
  for (int slot = 1; slot <= n; ++slot) {
    try {
      workers.emplace_back(runSlot, slot, creds, std::cref(settings));
    } catch (const std::system_error&) {
      unstarted.push_back(slot);
    }
  }
  // A slot that got no thread of its own still runs, on this one, once the others are going.
  for (int slot : unstarted) runSlot(slot, creds, settings);
  for (std::thread& w : workers) w.join();
}

}  // namespace sarnik
