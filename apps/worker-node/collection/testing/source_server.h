#pragma once
// A stand-in for the public sources in harvesting tests: each path (and, where given, host)
// answers a sequence of canned answers in turn, the last one repeating; every request is
// recorded with its raw target and headers.
//
//   sourceServer src;
//   src.answer("/works", {{.Status = 429, .Headers = {{"Retry-After", "30"}}}, {.Body = page}});
//   src.start();
//   fetchOpenAlexPage(src.url("/works"), task, opt);
//   src.requests()[0].Target;   // "/works?cursor=%2A&per-page=25&select=..."

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/testing/loopback.h"

namespace sarnik::collection::testing {

namespace http = sarnik::http;

struct sourceAnswer {
  int Status = 200;
  std::string Body{};
  std::vector<std::pair<std::string, std::string>> Headers{};
  bool Gzip = false;  // Body is sent gzip-compressed with Content-Encoding: gzip
  bool Gzipped = false;  // Body is gzip data already: sent as it stands, with Content-Encoding: gzip
  bool Drip = false;  // Body is never finished: one byte every 100 ms until the server stops
};

struct sourceRequest {
  std::string Host;    // the Host header
  std::string Target;  // path and query as sent
  // Headers as sent, without the ones the server library adds for itself.
  std::multimap<std::string, std::string> Headers;
};

class sourceServer {
 public:
  sourceServer();
  explicit sourceServer(const http::testing::certificate& tls);
  // host: only requests whose Host header (without port) equals it; empty: any host.
  void answer(const std::string& path, std::vector<sourceAnswer> answers, const std::string& host = "");
  void start();
  std::string url(const std::string& path) const;
  int port() const { return srv_.port(); }
  std::vector<sourceRequest> requests() const;

 private:
  void serve(const httplib::Request& req, httplib::Response& res);
  struct route {
    std::vector<sourceAnswer> Answers;
    size_t Next = 0;
  };
  http::testing::loopbackServer srv_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, route> routes_;  // (host, path)
  std::vector<sourceRequest> requests_;
};

}  // namespace sarnik::collection::testing
