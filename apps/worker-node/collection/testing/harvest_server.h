#pragma once
// A stand-in for the Sarnik server in harvesting tests: claims hand out queued tasks in order
// (then "no task"), failure and completion reports are recorded, and the policy, heartbeat and
// inventory endpoints answer so that a whole run of the node can go through it.
//
//   harvestServer server;
//   server.queueTask({.Available = true, .TaskID = "t1", .Source = "arxiv", .PerPage = 10});
//   server.start();
//   ... processCollectionTask({.Server = server.url(), .Token = "tok"}, settings) ...
//   server.requests();   // every request in arrival order, raw target included

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apps/worker-node/collection/collection.h"
#include "platform/http/testing/loopback.h"

namespace collection_testing {

using sarnik::collectionTask;
namespace http = sarnik::http;

struct serverRequest {
  std::string Method;
  std::string Target;  // as sent: path and query, escapes kept
  std::string Authorization;
  std::string Body;
};

class harvestServer {
 public:
  harvestServer() = default;
  // A claim answer given as it stands (status 200 unless given).
  void queueClaim(std::string body, int status = 200);
  void queueTask(const collectionTask& task);
  // The policy's JSON (default: uploads enabled, parallelism 8, both intervals 0).
  void setPolicy(std::string body);
  // Completion answers: status and body; without one (or after status 0), 200 and the number
  // of records received.
  void setCompletionAnswer(int status, std::string body);
  void setFailureAnswer(int status);
  void start();
  std::string url() const;

  std::vector<serverRequest> requests() const;
  // The requests whose target starts with prefix.
  std::vector<serverRequest> requestsTo(const std::string& prefix) const;

 private:
  void record(const httplib::Request& req);
  http::testing::loopbackServer srv_;
  mutable std::mutex mutex_;
  std::vector<std::pair<int, std::string>> claims_;
  size_t nextClaim_ = 0;
  std::string policy_ =
      R"({"uploads_enabled":true,"collection_parallelism":8,"heartbeat_interval_minutes":0,"inventory_interval_minutes":0})";
  std::optional<std::pair<int, std::string>> completion_;
  int failureStatus_ = 200;
  std::vector<serverRequest> requests_;
};

}  // namespace collection_testing
