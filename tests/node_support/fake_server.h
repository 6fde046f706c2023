#pragma once
// A loopback HTTP server standing in for the Sarnik server in tests that run the node: answers
// set per "METHOD path", every request recorded.
//
//   testing_support::fakeServer server;
//   server.answer("GET /api/x", 200, R"({"ok":true})");
//   ... run the node against server.url() ...
//   auto reqs = server.requests();   // method, path, headers, body in arrival order

#include <httplib.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/testing/loopback.h"

namespace testing_support {

struct recordedRequest {
  std::string Method;
  std::string Path;
  std::multimap<std::string, std::string> Headers;  // names as httplib gives them
  std::string Body;
  std::string header(const std::string& name) const;  // case-insensitive; "" when absent
  bool hasHeader(const std::string& name) const;
};

struct cannedAnswer {
  int Status = 200;
  std::string Body;
  std::string ContentType = "application/json";
};

class fakeServer {
 public:
  fakeServer();
  fakeServer(const fakeServer&) = delete;
  fakeServer& operator=(const fakeServer&) = delete;

  std::string url() const;  // http://127.0.0.1:<port>
  int port() const { return server_.port(); }
  // key: "METHOD /path"; unknown keys answer 404 with {"detail":"Not Found"}. The update
  // manifest answers 204 (no release on offer) until a test sets it.
  void answer(const std::string& key, int status, std::string body, std::string contentType = "application/json");
  std::vector<recordedRequest> requests() const;
  std::vector<recordedRequest> requestsTo(const std::string& key) const;
  // Called on the server's thread for every request once it is recorded, before the answer goes
  // out: a hook that blocks holds the node waiting for its answer.
  void onRequest(std::function<void(const recordedRequest&)> hook);

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  mutable std::mutex mu_;
  std::map<std::string, cannedAnswer> answers_;
  std::function<void(const recordedRequest&)> hook_;
  std::vector<recordedRequest> requests_;
  // Last, so that it stops before what its handlers use goes away.
  sarnik::http::testing::loopbackServer server_;
};

}  // namespace testing_support
