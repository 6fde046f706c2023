#include "tests/node_support/fake_server.h"

#include "platform/text/text.h"

namespace testing_support {

std::string recordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : Headers) {
    if (sarnik::text::equalsIgnoreCase(k, name)) return v;
  }
  return "";
}

bool recordedRequest::hasHeader(const std::string& name) const {
  for (const auto& [k, v] : Headers) {
    if (sarnik::text::equalsIgnoreCase(k, name)) return true;
  }
  return false;
}

fakeServer::fakeServer() {
  // A server that offers no release: an empty manifest means "no update", silently.
  answers_["GET /downloads/worker-node-update.json"] = cannedAnswer{204, "", "application/json"};
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server_.routes().Get(".*", handler);
  server_.routes().Post(".*", handler);
  server_.routes().Put(".*", handler);
  // One request per connection: a kept-alive connection would hold the server open on stop.
  server_.routes().set_keep_alive_max_count(1);
  server_.start();
}

std::string fakeServer::url() const { return server_.url(""); }

void fakeServer::answer(const std::string& key, int status, std::string body, std::string contentType) {
  std::lock_guard<std::mutex> lock(mu_);
  answers_[key] = cannedAnswer{status, std::move(body), std::move(contentType)};
}

std::vector<recordedRequest> fakeServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<recordedRequest> fakeServer::requestsTo(const std::string& key) const {
  std::vector<recordedRequest> out;
  for (auto& r : requests()) {
    if (r.Method + " " + r.Path == key) out.push_back(r);
  }
  return out;
}

void fakeServer::onRequest(std::function<void(const recordedRequest&)> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  hook_ = std::move(hook);
}

void fakeServer::handle(const httplib::Request& req, httplib::Response& res) {
  recordedRequest rec{req.method, req.path, {}, req.body};
  for (const auto& [k, v] : req.headers) {
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    rec.Headers.emplace(k, v);
  }
  std::function<void(const recordedRequest&)> hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(rec);
    hook = hook_;
  }
  if (hook) hook(rec);
  cannedAnswer a{404, R"({"detail":"Not Found"})", "application/json"};
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = answers_.find(req.method + " " + req.path);
    if (it != answers_.end()) a = it->second;
  }
  res.status = a.Status;
  res.set_content(a.Body, a.ContentType.c_str());
}

}  // namespace testing_support
