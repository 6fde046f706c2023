#pragma once
// A loopback HTTP server standing in for the Sarnik server, in unit tests of the server link and
// the collection slots and in runs of the built node: answers set per "METHOD path" (fixed, or
// queued for the next requests), every request recorded. Claims that offer a task are queued with
// collection/testing/task_claims.h, since tasks belong to the layer above.
//
//   sarnik::server::testing::fakeServer server;
//   server.serveHarvest();  // policy, heartbeat, inventory, claims and reports answered
//   server.queueAnswer(sarnik::server::testing::claimKey, 503, "");  // the next claim refused
//   server.answer(sarnik::server::testing::completeKey, 500, "");  // every completion report refused
//   ... run the node against server.url() ...
//   auto reqs = server.requests();   // method, path, target, headers, body in arrival order

#include <httplib.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/testing/loopback.h"

namespace sarnik::server::testing {

// The endpoints that a run of the node reaches, as keys. A "*" in a key stands for any run of
// characters, such as a task id (which may hold "/").
inline constexpr const char* configKey = "GET /api/backend/worker-nodes/config";
inline constexpr const char* enrollKey = "POST /api/backend/worker-nodes/enroll";
inline constexpr const char* heartbeatKey = "POST /api/backend/worker-nodes/heartbeat";
inline constexpr const char* inventoryKey = "POST /api/backend/worker-nodes/inventory";
inline constexpr const char* claimKey = "POST /api/backend/worker-nodes/collection/claim";
inline constexpr const char* completeKey = "POST /api/backend/worker-nodes/collection/*/complete";
inline constexpr const char* failKey = "POST /api/backend/worker-nodes/collection/*/fail";

struct recordedRequest {
  std::string Method;
  std::string Path;    // decoded, without the query
  std::string Target;  // as sent: path and query, escapes kept
  std::multimap<std::string, std::string> Headers;  // names as httplib gives them
  std::string Body;
  std::string header(const std::string& name) const;  // case-insensitive; "" when absent
  bool hasHeader(const std::string& name) const;
};

struct cannedAnswer {
  int Status = 200;
  std::string Body;
  std::string ContentType = "application/json";
  std::vector<std::pair<std::string, std::string>> Headers{};  // sent besides Content-Type
};

// The answer to a completion report that counts what it received: {"works_processed":n}, n the
// length of its "results" (0 when absent or unreadable).
cannedAnswer worksProcessed(const recordedRequest& report);

class fakeServer {
 public:
  using responder = std::function<cannedAnswer(const recordedRequest&)>;

  fakeServer();  // listening once constructed
  fakeServer(const fakeServer&) = delete;
  fakeServer& operator=(const fakeServer&) = delete;

  std::string url() const;  // http://127.0.0.1:<port>
  int port() const { return server_.port(); }

  // The answer to every request to key ("METHOD /path", "*" as above) that finds no queued
  // answer. An exact key goes before a key with "*", and of those the first set goes first.
  // Unknown keys answer 404 with {"detail":"Not Found"}. The update manifest answers 204 (no
  // release on offer) until a test sets it.
  void answer(const std::string& key, int status, std::string body, std::string contentType = "application/json");
  void answer(const std::string& key, responder reply);
  // An answer to one request to key (an exact key), after those queued before it.
  void queueAnswer(const std::string& key, int status, std::string body,
                   std::string contentType = "application/json");

  // The rest of the Sarnik server that a harvesting node meets: the policy (uploads enabled,
  // parallelism 8, both intervals 0), heartbeat and inventory accepted, claims past the queue
  // answered {"available":false}, completion reports by worksProcessed, failure reports with {}.
  // Each is an answer() that a test may set again afterwards.
  void serveHarvest();

  std::vector<recordedRequest> requests() const;
  std::vector<recordedRequest> requestsTo(const std::string& key) const;  // key as for answer()
  // Called on the server's thread for every request once it is recorded, before the answer goes
  // out: a hook that blocks holds the node waiting for its answer.
  void onRequest(std::function<void(const recordedRequest&)> hook);

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  // What answer() set for key, in the order that answer() states; called with mu_ held.
  responder replyFor(const std::string& key) const;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, responder>> answers_;  // in the order first set
  std::map<std::string, std::deque<cannedAnswer>> queued_;
  std::function<void(const recordedRequest&)> hook_;
  std::vector<recordedRequest> requests_;
  // Last, so that it stops before what its handlers use goes away.
  http::testing::loopbackServer server_;
};

}  // namespace sarnik::server::testing
