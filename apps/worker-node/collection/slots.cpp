// Collection slots: each claims one task, fetches one page for it and reports the outcome.

#include <algorithm>
#include <cstdio>
#include <new>
#include <system_error>
#include <thread>

#include "apps/worker-node/collection/collection.h"
#include "apps/worker-node/collection/page.h"
#include "apps/worker-node/messages.h"
#include "apps/worker-node/server/api_request.h"
#include "platform/http/http.h"
#include "platform/text/text.h"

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

// "." and "..", also written with percent escapes, are no segment of their own: whatever
// normalises the path on the way (a proxy, the server's framework) would move the report, bearer
// token included, to another endpoint. No escaping survives that normalisation.
bool isDotSegment(std::string_view id) {
  std::string decoded;
  for (size_t i = 0; i < id.size(); ++i) {
    if (id[i] == '%' && text::equalsIgnoreCase(id.substr(i + 1, 2), "2e")) {
      decoded += '.';
      i += 2;
    } else {
      decoded += id[i];
    }
  }
  return decoded == "." || decoded == "..";
}

// The page's completion body, or the error that left no page. The body is made from the page's
// records in place; building it can run out of memory too, which counts as the fetch's failure.
Result<std::string> completionFor(const collectionTask& task, const harvestSettings& settings) {
  Result<pageResult> page = fetchPage(task, settings);
  if (!page) return page.error();
  try {
    return completionBody(std::move(*page));
  } catch (const std::bad_alloc&) {
    return Error::make("out of memory while writing the completion report");
  }
}

void runSlot(int slot, const credentials& creds, const harvestSettings& settings) {
  // The page's own shortage of memory is handled inside, with a failure report; one anywhere
  // else (the claim, a report, the line) ends the slot, never the process.
  try {
    if (Error err = processCollectionTask(creds, settings)) {
      say(standardError, {"Metadata collection slot", std::to_string(slot), "skipped:", err.shown()});
    }
  } catch (const std::bad_alloc&) {
    // Made on the stack: there may be no memory left to build a line.
    char line[80];
    const int n = std::snprintf(line, sizeof line, "Metadata collection slot %d skipped: out of memory\n", slot);
    if (n > 0) writeAllTo(standardError, std::string_view(line, std::min(static_cast<size_t>(n), sizeof line - 1)));
  }
}

}  // namespace

Result<pageResult> fetchPage(const collectionTask& task, const harvestSettings& settings) {
  const fetchOptions& opt = settings.Fetch;
  // Up to eight slots share the process's memory; a page that cannot get its share ends its
  // own task, and whatever it held is released before the failure is reported.
  try {
    if (task.Source == "crossref") return fetchCrossrefPage(settings.Crossref, task, opt);
    if (task.Source == "datacite") return fetchJSONSourcePage(settings.DataCite, task, opt);
    if (task.Source == "europepmc") return fetchJSONSourcePage(settings.EuropePMC, task, opt);
    if (task.Source == "arxiv") return fetchArxivPage(settings.Arxiv, task, opt);
    return fetchOpenAlexPage(settings.OpenAlex, task, opt);
  } catch (const std::bad_alloc&) {
    return Error::make("out of memory while reading the page");
  }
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

  if (isDotSegment(task.TaskID)) {
    // There is no path that reports this task safely, so nothing is fetched and nothing sent.
    return Error::make("task id \"" + task.TaskID + "\" is no usable path segment; task not taken",
                       "task id \"" + text::printable(task.TaskID) + "\" is no usable path segment; task not taken");
  }

  Result<std::string> body = completionFor(task, settings);
  if (!body) {
    // Only the fetch error is the slot's outcome; the report's own fate is not looked at.
    (void)apiRequestWithTimeout("POST", taskURL(creds, task.TaskID, "/fail"), creds.Token,
                                failureReport{body.error().text()}, failureLimit);
    return body.error();
  }

  completionAnswer answer;
  if (Error err = apiRequestEncoded("POST", taskURL(creds, task.TaskID, "/complete"), creds.Token, std::move(*body),
                                    completionLimit,
                                    [&answer](std::string_view text) { return json::decode(text, answer); })) {
    return err;
  }
  const std::string& name = task.TaskLabel.empty() ? task.Query : task.TaskLabel;
  say(standardOutput, {"Metadata task completed:", text::printable(name), "(" + std::to_string(answer.WorksProcessed) + " works)"});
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
