/*
 * Answers every GET on a loopback server from canned answer sequences keyed by host and path.
 * serve records the Host header, raw target and headers, leaving out the REMOTE_ and LOCAL_
 * entries the server library adds. It then looks up the host without its port together with the
 * path, falling back to the entry with an empty host. Each hit moves that route one answer on, and
 * unknown paths answer 404.
 */
#include "apps/worker-node/collection/testing/source_server.h"

#include "platform/http/testing/gzip.h"

namespace sarnik::collection::testing {

sourceServer::sourceServer() = default;
sourceServer::sourceServer(const http::testing::certificate& tls) : srv_(tls) {}

void sourceServer::answer(const std::string& path, std::vector<sourceAnswer> answers, const std::string& host) {
  std::lock_guard lock(mutex_);
  routes_[{host, path}] = route{std::move(answers), 0};
}

void sourceServer::start() {
  srv_.routes().Get(".*", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
  srv_.start();
}

std::string sourceServer::url(const std::string& path) const { return srv_.url(path); }

std::vector<sourceRequest> sourceServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void sourceServer::serve(const httplib::Request& req, httplib::Response& res) {
  sourceRequest seen;
  seen.Host = req.get_header_value("Host");
  seen.Target = req.target;
  for (const auto& [name, value] : req.headers) {
    if (name.starts_with("REMOTE_") || name.starts_with("LOCAL_")) continue;
    seen.Headers.emplace(name, value);
  }
  std::string host = seen.Host.substr(0, seen.Host.rfind(':'));

  sourceAnswer a{.Status = 404};
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(seen);
    auto it = routes_.find({host, req.path});
    if (it == routes_.end()) it = routes_.find({"", req.path});
    if (it != routes_.end() && !it->second.Answers.empty()) {
      route& r = it->second;
      // Clamped to the last answer: with two answers, the third and later requests all get the
      // second.
      a = r.Answers[std::min(r.Next, r.Answers.size() - 1)];
      ++r.Next;
    }
  }
  res.status = a.Status;
  for (const auto& [name, value] : a.Headers) res.set_header(name, value);
  if (a.Drip) {
    // Each call waits 100 ms and writes one byte; returning false once the server is stopping is
    // what ends the response.
    res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
      srv_.pause(std::chrono::milliseconds(100));
      return !srv_.stopping() && sink.write("x", 1);
    });
  } else if (a.Gzip || a.Gzipped) {
    // A type the server library does not compress again on its own.
    res.set_header("Content-Encoding", "gzip");
    // Gzipped bodies go out unchanged, while Gzip ones are compressed here first.
    res.set_content(a.Gzipped ? a.Body : http::testing::gzipped(a.Body), "application/octet-stream");
  } else {
    res.set_content(a.Body, "application/json");
  }
}

}  // namespace sarnik::collection::testing
