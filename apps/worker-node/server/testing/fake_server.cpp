/*
 * Implements the loopback test server. Every GET, POST or PUT reaches handle, which records the
 * request and runs the hook. It then answers with the next queued answer for the exact "METHOD
 * path", else the responder chosen by replyFor, else a 404. mu_ guards the answers, queues, hook
 * and record. The hook and responders are called with mu_ released, so they may call back into the
 * server.
 */
#include "apps/worker-node/server/testing/fake_server.h"

#include <optional>

#include "platform/json/json.h"
#include "platform/text/text.h"

namespace sarnik::server::testing {
namespace {

namespace json = sarnik::json;

// Whether "METHOD path" is what key names: the same text, or, for a key with a "*", its text
// before and after the "*" at either end.
bool keyMatches(const std::string& key, const std::string& request) {
  // Only the first "*" is a wildcard; any later "*" is matched as a literal within the tail.
  const size_t star = key.find('*');
  if (star == std::string::npos) return key == request;
  const std::string_view head = std::string_view(key).substr(0, star), tail = std::string_view(key).substr(star + 1);
  return request.size() >= head.size() + tail.size() && request.starts_with(head) && request.ends_with(tail);
}

struct completionUpload {
  // Each result is kept as raw JSON, because only their number is counted.
  std::optional<std::vector<json::raw>> Results;
};
constexpr auto jsonRecord(const completionUpload*) {
  return json::record<completionUpload>("completionUpload", json::field("results", &completionUpload::Results));
}

}  // namespace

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

cannedAnswer worksProcessed(const recordedRequest& report) {
  completionUpload upload;
  (void)json::decode(report.Body, upload);
  const size_t n = upload.Results ? upload.Results->size() : 0;
  return {200, R"({"works_processed":)" + std::to_string(n) + "}"};
}

fakeServer::fakeServer() {
  // A server that offers no release: an empty manifest means "no update", silently.
  answer("GET /downloads/worker-node-update.json", 204, "");
  // The handler captures this; server_ is declared last so that it stops before the members that
  // handle uses go away.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  // Every path, also one that decodes to line breaks (a task id may), which "." would miss.
  server_.routes().Get(R"([\s\S]*)", handler);
  server_.routes().Post(R"([\s\S]*)", handler);
  server_.routes().Put(R"([\s\S]*)", handler);
  // One request per connection: a kept-alive connection would hold the server open on stop.
  server_.routes().set_keep_alive_max_count(1);
  server_.start();
}

std::string fakeServer::url() const { return server_.url(""); }

void fakeServer::answer(const std::string& key, int status, std::string body, std::string contentType) {
  // The canned answer is captured by value, so each request receives its own copy.
  answer(key, [a = cannedAnswer{status, std::move(body), std::move(contentType)}](const recordedRequest&) { return a; });
}

void fakeServer::answer(const std::string& key, responder reply) {
  std::lock_guard<std::mutex> lock(mu_);
  // Setting a key again replaces its responder in place and keeps its first position, which
  // decides the order among wildcard keys.
  for (auto& [k, r] : answers_) {
    if (k == key) {
      r = std::move(reply);
      return;
    }
  }
  answers_.emplace_back(key, std::move(reply));
}

void fakeServer::queueAnswer(const std::string& key, int status, std::string body, std::string contentType) {
  std::lock_guard<std::mutex> lock(mu_);
  // Queues are looked up only by the exact "METHOD path" in handle, so a queue key containing "*"
  // never matches a request.
  queued_[key].push_back(cannedAnswer{status, std::move(body), std::move(contentType)});
}

void fakeServer::serveHarvest() {
  answer(configKey, 200,
         R"({"uploads_enabled":true,"collection_parallelism":8,"heartbeat_interval_minutes":0,"inventory_interval_minutes":0})");
  answer(heartbeatKey, 200, "{}");
  answer(inventoryKey, 200, "{}");
  answer(claimKey, 200, R"({"available":false})");
  answer(completeKey, worksProcessed);
  answer(failKey, 200, "{}");
}

std::vector<recordedRequest> fakeServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<recordedRequest> fakeServer::requestsTo(const std::string& key) const {
  std::vector<recordedRequest> out;
  // requests() returns a copy taken under the lock, so the matching here runs without holding mu_.
  for (auto& r : requests()) {
    if (keyMatches(key, r.Method + " " + r.Path)) out.push_back(r);
  }
  return out;
}

void fakeServer::onRequest(std::function<void(const recordedRequest&)> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  hook_ = std::move(hook);
}

fakeServer::responder fakeServer::replyFor(const std::string& key) const {
  // Exact keys are tried first. Wildcard keys follow, in the order they were first set.
  for (const auto& [k, r] : answers_) {
    if (k == key) return r;
  }
  for (const auto& [k, r] : answers_) {
    if (keyMatches(k, key)) return r;
  }
  return nullptr;
}

void fakeServer::handle(const httplib::Request& req, httplib::Response& res) {
  // Path is the decoded path without its query; Target keeps the request line as sent.
  recordedRequest rec{req.method, req.path, req.target, {}, req.body};
  for (const auto& [k, v] : req.headers) {
    // The address and port entries that httplib adds to the headers are left out of the record.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    rec.Headers.emplace(k, v);
  }
  std::function<void(const recordedRequest&)> hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(rec);
    // The hook is copied under the lock, so onRequest can replace it while a request is being
    // handled.
    hook = hook_;
  }
  if (hook) hook(rec);
  const std::string key = req.method + " " + req.path;
  cannedAnswer a{404, R"({"detail":"Not Found"})", "application/json"};
  responder reply;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A queued answer takes precedence; once the queue for the key is empty, the answers set with
    // answer() apply again.
    if (auto q = queued_.find(key); q != queued_.end() && !q->second.empty()) {
      a = std::move(q->second.front());
      q->second.pop_front();
    } else {
      reply = replyFor(key);
    }
  }
  // Outside the lock, so that a responder may call the server.
  if (reply) a = reply(rec);
  res.status = a.Status;
  // The content type comes from the canned answer, so a test can answer with something that is not
  // JSON.
  res.set_content(a.Body, a.ContentType.c_str());
  for (const auto& [name, value] : a.Headers) res.set_header(name, value);
}

}  // namespace sarnik::server::testing
