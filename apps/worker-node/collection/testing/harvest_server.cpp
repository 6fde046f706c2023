/*
 * Stands in for the Sarnik server's worker-node endpoints on a loopback test server. Each handler
 * records the request under the mutex before answering, and the queued claims, policy and
 * completion or failure answers share that mutex, so tests can change answers and read requests
 * while a run is going on. Claims are served from a queue in order and then answer
 * {"available":false}. Other collection posts answer the failure status, a fixed completion answer
 * or a count of the uploaded results.
 */
#include "apps/worker-node/collection/testing/harvest_server.h"

#include "platform/json/json.h"

namespace collection_testing {
namespace {

namespace json = sarnik::json;

struct completionUpload {
  std::optional<std::vector<json::raw>> Results;
};
constexpr auto jsonRecord(const completionUpload*) {
  return json::record<completionUpload>("completionUpload", json::field("results", &completionUpload::Results));
}

}  // namespace

void harvestServer::queueClaim(std::string body, int status) {
  std::lock_guard lock(mutex_);
  claims_.emplace_back(status, std::move(body));
}

void harvestServer::queueTask(const collectionTask& task) { queueClaim(json::encode(task)); }

void harvestServer::setPolicy(std::string body) {
  std::lock_guard lock(mutex_);
  policy_ = std::move(body);
}

void harvestServer::setCompletionAnswer(int status, std::string body) {
  std::lock_guard lock(mutex_);
  completion_ = {status, std::move(body)};
  // Status 0 clears any fixed answer, so later completions go back to counting the uploaded
  // results.
  if (status == 0) completion_.reset();
}

void harvestServer::setFailureAnswer(int status) {
  std::lock_guard lock(mutex_);
  failureStatus_ = status;
}

void harvestServer::record(const httplib::Request& req) {
  std::lock_guard lock(mutex_);
  requests_.push_back({req.method, req.target, req.get_header_value("Authorization"), req.body});
}

void harvestServer::start() {
  auto& r = srv_.routes();
  // Registered before the broader collection pattern, since routes are tried in order and that
  // pattern would also match /claim.
  r.Post("/api/backend/worker-nodes/collection/claim", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    std::lock_guard lock(mutex_);
    // nextClaim_ never goes back, so once the queue is used up every later claim gets the default
    // status and {"available":false}.
    if (nextClaim_ < claims_.size()) {
      res.status = claims_[nextClaim_].first;
      res.set_content(claims_[nextClaim_].second, "application/json");
      ++nextClaim_;
    } else {
      res.set_content(R"({"available":false})", "application/json");
    }
  });
  // Any id, also one that decodes to line breaks.
  r.Post(R"(/api/backend/worker-nodes/collection/[\s\S]*)", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    std::lock_guard lock(mutex_);
    // Checked on the raw target and ahead of the completion answer, so a fixed completion answer
    // never applies to failure reports.
    if (req.target.ends_with("/fail")) {
      res.status = failureStatus_;
      res.set_content("{}", "application/json");
    } else if (completion_) {
      res.status = completion_->first;
      res.set_content(completion_->second, "application/json");
    } else {
      completionUpload upload;
      (void)json::decode(req.body, upload);
      size_t n = upload.Results ? upload.Results->size() : 0;
      res.set_content(R"({"works_processed":)" + std::to_string(n) + "}", "application/json");
    }
  });
  r.Get("/api/backend/worker-nodes/config", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    std::lock_guard lock(mutex_);
    res.set_content(policy_, "application/json");
  });
  r.Post(R"(/api/backend/worker-nodes/(heartbeat|inventory))", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.set_content("{}", "application/json");
  });
  // Registered last, so it catches only GETs that no earlier route took; they are recorded and
  // answered 404 with no body.
  r.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.status = 404;
  });
  srv_.start();
}

std::string harvestServer::url() const { return srv_.url(""); }

std::vector<serverRequest> harvestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Filters a copy taken through requests(), so the lock is not held while matching; the prefix is
// compared with the raw target, escapes included.
std::vector<serverRequest> harvestServer::requestsTo(const std::string& prefix) const {
  std::vector<serverRequest> out;
  for (auto& r : requests()) {
    if (r.Target.starts_with(prefix)) out.push_back(r);
  }
  return out;
}

}  // namespace collection_testing
