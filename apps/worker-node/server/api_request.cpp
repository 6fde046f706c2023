#include "apps/worker-node/server/api_request.h"

#include <ctime>
#include <mutex>

#include "apps/worker-node/contact/backoff.h"
#include "apps/worker-node/version.h"
#include "platform/http/http.h"
#include "platform/text/text.h"

namespace sarnik {
namespace {

// The part of an error answer the node looks at.
struct errorAnswer {
  std::string Detail;
};
constexpr auto jsonRecord(const errorAnswer*) {
  return json::record<errorAnswer>("errorAnswer", json::field("detail", &errorAnswer::Detail));
}

std::mutex waitMutex;
Error waitAnswer;   // guarded by waitMutex
Error unreachable;  // guarded by waitMutex

}  // namespace

Error serverAskedToWait() {
  std::lock_guard lock(waitMutex);
  return waitAnswer;
}

Error serverUnreachable() {
  std::lock_guard lock(waitMutex);
  return unreachable;
}

void resetServerWaitForTesting() {
  std::lock_guard lock(waitMutex);
  waitAnswer = Error();
  unreachable = Error();
}

std::string apiError::text() const { return "Sarnik API error (" + std::to_string(Status) + "): " + Detail; }
std::string apiError::shown() const {
  return "Sarnik API error (" + std::to_string(Status) + "): " + text::printable(Detail);
}

Result<std::string> apiRequestEncoded(std::string_view method, const std::string& url, const std::string& token,
                                      std::optional<std::string> body, std::chrono::seconds timeout) {
  if (Error wait = serverAskedToWait()) return wait;
  http::request req;
  req.Method = std::string(method);
  req.URL = url;
  req.Timeout = timeout;
  req.MaxBodyBytes = maxAnswerBytes;
  req.FailWhenTooLarge = false;
  req.Headers.push_back({"User-Agent", "SarnikNode/" + versionString()});
  req.Headers.push_back({"X-Sarnik-Node-Version", versionString()});
  if (body) {
    req.Headers.push_back({"Content-Type", "application/json"});
    req.Body = std::move(body);  // a page upload can be megabytes: moved, not copied
  }
  if (!token.empty()) req.Headers.push_back({"Authorization", "Bearer " + token});

  Result<http::response> res = http::send(req);
  if (!res) {
    if (const auto* failure = res.error().find<http::transportFailure>(); failure != nullptr && failure->NoAnswer) {
      std::lock_guard lock(waitMutex);
      if (!unreachable) unreachable = res.error();
    }
    return res.error();
  }

  if (res->Status >= 200 && res->Status <= 299) return std::move(res->Body);
  errorAnswer answer;
  (void)json::decode(res->Body, answer);  // any decoding failure falls back to the status text
  std::string detail = answer.Detail.empty() ? res->StatusText : answer.Detail;
  std::optional<int64_t> retryAfter;
  if (res->Status == 429 || res->Status == 503) {
    if (std::optional<std::string> value = res->headerValue("Retry-After")) {
      retryAfter = http::retryAfterSeconds(*value, static_cast<int64_t>(std::time(nullptr)), maxRetryAfterSeconds);
    }
  }
  Error err = Error::of<apiError>(res->Status, std::move(detail), retryAfter);
  if (retryAfter) {
    std::lock_guard lock(waitMutex);
    if (!waitAnswer) waitAnswer = err;
  }
  return err;
}

}  // namespace sarnik
