#pragma once
// Requests to the Sarnik server: identifying headers, bearer token, JSON body, overall time
// limit, a 256 KiB answer cap, and non-2xx answers turned into apiError.
//
//   policy p;
//   if (auto err = apiRequestWithTimeout("GET", server + "/api/backend/worker-nodes/config",
//                                        token, noBody, std::chrono::seconds(30), &p)) return err;

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/json/json.h"

namespace sarnik {

// A non-2xx answer of the Sarnik server. Callers return it unwrapped; the run frame finds it by
// type anywhere in an error's chain.
struct apiError : ErrorPayload {
  apiError(int64_t status, std::string detail, std::optional<int64_t> retryAfter = std::nullopt)
      : Status(status), Detail(std::move(detail)), RetryAfter(retryAfter) {}
  int64_t Status;
  std::string Detail;
  // Seconds from a Retry-After header of a 429 or 503 answer, capped at an hour.
  std::optional<int64_t> RetryAfter;
  std::string text() const override;
  std::string shown() const override;
};

// How much of an answer body is read; longer bodies are cut here without an error.
inline constexpr size_t maxAnswerBytes = 256 << 10;

inline constexpr std::nullptr_t noBody = nullptr;

// The untyped core: body already encoded (absent: no body), decode called for a non-empty 2xx
// answer when given.
[[nodiscard]] Error apiRequestEncoded(std::string_view method, const std::string& url, const std::string& token,
                                      std::optional<std::string> body, std::chrono::seconds timeout,
                                      const std::function<Error(std::string_view)>& decode);

// The first answer of this process that asked, with Retry-After, to be left alone. From then on
// every request to the server is refused without being sent and returns that answer's error, so
// that the rest of the run (the other collection slots included) leaves the server alone.
[[nodiscard]] Error serverAskedToWait();
// The first request of this process to the server that failed on the transport (refused, reset,
// timed out, TLS), or no error. The cycle asks it after the update check: a server that could not
// be reached for the manifest is not asked for the policy in the same run.
[[nodiscard]] Error serverUnreachable();
// Tests only: forget both, so that a test's requests are sent again.
void resetServerWaitForTesting();

// body: a JSON-encodable value, or noBody. target: a record to decode a 2xx answer into, or
// nullptr; it is left as the caller made it when the answer is empty.
template <class Body, class Target = std::nullptr_t>
[[nodiscard]] Error apiRequestWithTimeout(std::string_view method, const std::string& url, const std::string& token,
                                          const Body& body, std::chrono::seconds timeout, Target* target = nullptr) {
  std::optional<std::string> encoded;
  if constexpr (!std::is_same_v<Body, std::nullptr_t>) encoded = json::encode(body);
  std::function<Error(std::string_view)> decode;
  if constexpr (!std::is_same_v<Target, std::nullptr_t>) {
    if (target != nullptr) decode = [target](std::string_view text) { return json::decode(text, *target); };
  }
  return apiRequestEncoded(method, url, token, std::move(encoded), timeout, decode);
}

}  // namespace sarnik
