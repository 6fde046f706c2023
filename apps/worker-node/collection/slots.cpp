// Collection slots: each claims one task, fetches one page for it and reports the outcome.

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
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

// Holds every slot's page back until all slots' claims are answered. A claim is small, but one
// answered while other slots hold pages of tens of megabytes could find no memory left to read
// it, and the server would have handed out a task that no report ever closes.
class claimGate {
 public:
  explicit claimGate(int slots) : waiting_(slots) {}
  // A slot's claim is over, whatever its outcome, or the slot will not claim under the gate.
  void pass() {
    std::lock_guard lock(mutex_);
    if (--waiting_ == 0) allClaimed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    allClaimed_.wait(lock, [this] { return waiting_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable allClaimed_;
  int waiting_;
};

// Passes the gate once, at the latest when the slot's claim ends by an exception.
class gatePass {
 public:
  explicit gatePass(claimGate* gate) : gate_(gate) {}
  ~gatePass() { pass(); }
  gatePass(const gatePass&) = delete;
  gatePass& operator=(const gatePass&) = delete;
  void pass() {
    if (gate_ != nullptr) gate_->pass();
    gate_ = nullptr;
  }

 private:
  claimGate* gate_;
};

// What the failure report needs, taken before the page is fetched: the page can use up all the
// memory there is, and the task it leaves behind must still be reported. The spare block goes
// back to the heap just before the report is sent, for the HTTP client's buffers; the body's
// room holds an error text of the usual length without growing.
class failureReserve {
 public:
  static constexpr size_t spareBytes = size_t{1} << 20;
  static constexpr size_t bodyBytes = size_t{4} << 10;

  failureReserve(const credentials& creds, std::string_view taskID)
      : url_(taskURL(creds, taskID, "/fail")), spare_(std::make_unique_for_overwrite<char[]>(spareBytes)) {
    body_.reserve(bodyBytes);
  }

  // Sends {"error": the error's text}; the outcome is not looked at. The text too is made after
  // the spare block is given back.
  void send(const credentials& creds, const Error& err) {
    spare_.reset();
    body_ = "{\"error\":";
    json::appendString(body_, err.text());
    body_ += '}';
    (void)apiRequestEncoded("POST", url_, creds.Token, std::move(body_), failureLimit);
  }

 private:
  std::string url_;
  std::string body_;
  std::unique_ptr<char[]> spare_;
};

// One slot: claim, fetch one page, report completion or failure. gate, when given, is passed
// once the claim is over, and the page waits for every slot's claim.
Error runTask(const credentials& creds, const harvestSettings& settings, claimGate* gate) {
  gatePass claimed(gate);
  Result<collectionTask> claim =
      apiRequest<collectionTask>("POST", creds.Server + std::string(claimPath), creds.Token, noBody, claimLimit);
  if (!claim) return claim.error();
  const collectionTask& task = *claim;
  if (!task.Available) {
    claimed.pass();
    say(standardOutput, {"No metadata task available"});
    return Error();
  }

  if (isDotSegment(task.TaskID)) {
    // There is no path that reports this task safely, so nothing is fetched and nothing sent.
    return Error::make("task id \"" + task.TaskID + "\" is no usable path segment; task not taken",
                       "task id \"" + text::printable(task.TaskID) + "\" is no usable path segment; task not taken");
  }

  failureReserve failure(creds, task.TaskID);
  claimed.pass();
  if (gate != nullptr) gate->wait();

  Result<std::string> body = completionFor(task, settings);
  if (!body) {
    // Only the fetch error is the slot's outcome; the report's own fate is not looked at.
    failure.send(creds, body.error());
    return body.error();
  }

  Result<completionAnswer> answer = decodeAnswer<completionAnswer>(
      apiRequestEncoded("POST", taskURL(creds, task.TaskID, "/complete"), creds.Token, std::move(*body),
                        completionLimit));
  if (!answer) return answer.error();
  const std::string& name = task.TaskLabel.empty() ? task.Query : task.TaskLabel;
  say(standardOutput,
      {"Metadata task completed:", text::printable(name), "(" + std::to_string(answer->WorksProcessed) + " works)"});
  return Error();
}

void runSlot(int slot, const credentials& creds, const harvestSettings& settings, claimGate* gate) {
  // The page's own shortage of memory is handled inside, with a failure report; one anywhere
  // else (the claim, a report, the line) ends the slot, never the process.
  try {
    if (Error err = runTask(creds, settings, gate)) {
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
  return runTask(creds, settings, nullptr);
}

void processCollectionTasks(int64_t parallelism, credentials creds, const harvestSettings& settings) {
  const int n = parallelism < 1 ? 1 : parallelism > 8 ? 8 : static_cast<int>(parallelism);
  std::vector<std::thread> workers;
  std::vector<int> unstarted;
  workers.reserve(static_cast<size_t>(n));
  claimGate gate(n);
  for (int slot = 1; slot <= n; ++slot) {
    try {
      workers.emplace_back(runSlot, slot, creds, std::cref(settings), &gate);
    } catch (const std::system_error&) {
      unstarted.push_back(slot);
      gate.pass();
    }
  }
  // A slot that got no thread of its own still runs, on this one, once the others are going;
  // its claim comes too late for the gate.
  for (int slot : unstarted) runSlot(slot, creds, settings, nullptr);
  for (std::thread& w : workers) w.join();
}

}  // namespace sarnik
