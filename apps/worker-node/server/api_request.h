#pragma once
// Requests to the Sarnik server: identifying headers, bearer token, JSON body, overall time
// limit, a 256 KiB answer cap, and non-2xx answers turned into apiError.
//
//   Result<policy> p = apiRequest<policy>("GET", server + "/api/backend/worker-nodes/config", token,
//                                         noBody, std::chrono::seconds(30));
//   if (!p) return p.error();
//   if (auto err = apiSend("POST", server + "/api/...", token, body, std::chrono::seconds(30))) return err;

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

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

// The untyped core: body already encoded (absent: no body). Gives the body of a 2xx answer, empty
// when the answer has none.
[[nodiscard]] Result<std::string> apiRequestEncoded(std::string_view method, const std::string& url,
                                                    const std::string& token, std::optional<std::string> body,
                                                    std::chrono::seconds timeout);

// A 2xx answer's text decoded into Answer. An empty answer gives Answer{}, every member at its
// default. A member of the wrong type fails the whole answer: no caller acts on half an answer.
template <class Answer>
[[nodiscard]] Result<Answer> decodeAnswer(const Result<std::string>& text) {
  if (!text) return text.error();
  Answer answer{};
  if (!text->empty()) {
    if (Error err = json::decode(*text, answer)) return err;
  }
  return answer;
}

// The first answer of this process that asked, with Retry-After, to be left alone. From then on
// every request to the server is refused without being sent and returns that answer's error, so
// that the rest of the run (the other collection slots included) leaves the server alone.
[[nodiscard]] Error serverAskedToWait();
// The first request of this process to the server that got no answer at all (the connection
// refused, or no answer within the time limit), or no error. Scheduled runs ask it after the
// update check: a server that did not answer the manifest request is not asked for the policy in
// the same run.
[[nodiscard]] Error serverUnreachable();
// Tests only: forget both, so that a test's requests are sent again.
void resetServerWaitForTesting();

namespace detail {
template <class Body>
std::optional<std::string> encodedBody(const Body& body) {
  if constexpr (std::is_same_v<Body, std::nullptr_t>) {
    return std::nullopt;
  } else {
    return json::encode(body);
  }
}
}  // namespace detail

// A request whose 2xx answer is decoded into Answer (see decodeAnswer). body: a JSON-encodable
// value, or noBody.
template <class Answer, class Body>
[[nodiscard]] Result<Answer> apiRequest(std::string_view method, const std::string& url, const std::string& token,
                                        const Body& body, std::chrono::seconds timeout) {
  return decodeAnswer<Answer>(apiRequestEncoded(method, url, token, detail::encodedBody(body), timeout));
}

// A request whose 2xx answer is not read: only a failure counts.
template <class Body>
[[nodiscard]] Error apiSend(std::string_view method, const std::string& url, const std::string& token,
                            const Body& body, std::chrono::seconds timeout) {
  return apiRequestEncoded(method, url, token, detail::encodedBody(body), timeout).error();
}

}  // namespace sarnik
