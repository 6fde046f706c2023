#pragma once
// The HTTP(S) client: one process-wide connection pool, proxies from the environment, gzip,
// redirects under the rules below, an overall time limit per request, a capped body.
//
//   http::request req;
//   req.Method = "GET";
//   req.URL = "https://api.example.org/works?" + http::encodeQuery({{"per-page", "25"}});
//   req.Timeout = std::chrono::seconds(30);
//   Result<http::response> res = http::send(req);   // transport errors: Get "URL": cause
//   if (res && res->Status == 200) use(res->Body);

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"

namespace sarnik::http {

struct header {
  std::string Name;
  std::string Value;
};

struct request {
  std::string Method = "GET";
  std::string URL;
  // Sent as given; a later one replaces an earlier same name. Without a User-Agent the client
  // sends "libcurl/<version>".
  std::vector<header> Headers{};
  std::optional<std::string> Body{};  // sent with its exact Content-Length
  std::chrono::seconds Timeout{30}; // the whole exchange: connect, redirects, the whole body
  std::chrono::seconds HandshakeTimeout{10};  // from a new connection's TCP set-up to TLS ready
  size_t MaxBodyBytes = 256 << 10;  // decompressed bytes kept of the answer body
  bool FailWhenTooLarge = false;    // false: cut silently at MaxBodyBytes; true: an error
  int BodyOnlyForStatus = 0;        // non-zero: an answer with another status comes back unread
  bool BodyOnlyForSuccess = false;  // true: an answer outside 200..299 comes back unread
  // For requests to addresses of outside parties: a redirect is followed only to https and
  // never to "localhost" or to an address that is not globally reachable (loopback, private,
  // shared, link-local, multicast and the other special-purpose blocks, also when carried inside
  // an IPv6 address), with a proxy or without, and, when no proxy is used, never to a name that
  // resolves only to such addresses, so that an answer cannot turn the request into a probe of
  // the network the client sits in.
  bool PublicRedirectsOnly = false;
};

struct response {
  int Status = 0;
  std::string StatusText;  // "403 Forbidden": code, blank, reason phrase as sent
  std::vector<header> Headers;
  std::string Body;
  // First value of a header, names compared without regard to case.
  std::optional<std::string> headerValue(std::string_view name) const;
};

// Payload of an answer body over MaxBodyBytes when FailWhenTooLarge is set.
struct bodyTooLarge : ErrorPayload {
  size_t Limit = 0;
  std::string text() const override;
};

// Payload of a request refused before anything was sent: a URL that does not parse or names
// no http(s) scheme, or a header name or value holding CR, LF or NUL (which could end the
// header block early and let the rest pose as headers of its own). The text names the header
// but never shows its value.
struct requestRefused : ErrorPayload {
  std::string Reason;
  explicit requestRefused(std::string reason) : Reason(std::move(reason)) {}
  std::string text() const override { return Reason; }
};

// Payload of a failure while the answer body was read, after status and headers had arrived.
// Its text is "reading body: " and the cause; it never holds the request's URL.
struct bodyReadFailure : ErrorPayload {
  std::string Cause;
  int Status = 0;          // of the answer whose body failed
  std::string StatusText;  // "503 Service Unavailable"
  bodyReadFailure(std::string cause, int status, std::string statusText)
      : Cause(std::move(cause)), Status(status), StatusText(std::move(statusText)) {}
  std::string text() const override { return "reading body: " + Cause; }
};

// The status of an answer whose body is read only for some statuses is decided as soon as its
// headers have arrived; a body that would not be read is not waited for.
Result<response> send(const request& req);

// Payload of a request that got no complete answer: the connection refused, reset or timed out,
// the name not resolved, TLS failed. Its text is the transfer's own cause. NoAnswer: the peer
// refused the connection or stayed silent until a time limit passed, as a server that is down or
// overloaded does; not set for local causes (a bad trusted-roots file) or a peer that answered
// wrongly.
struct transportFailure : ErrorPayload {
  std::string Cause;
  bool NoAnswer = false;
  explicit transportFailure(std::string cause, bool noAnswer = false) : Cause(std::move(cause)), NoAnswer(noAnswer) {}
  std::string text() const override { return Cause; }
};

// The seconds a Retry-After value asks for at `now` (seconds since the epoch): delay-seconds or
// an HTTP date, at most `cap`; a date already past asks for 0. Nothing for any other text.
std::optional<int64_t> retryAfterSeconds(std::string_view value, int64_t now, int64_t cap);

// name=value pairs in ascending byte order of names, joined by "&"; letters, digits and
// "-._~" kept, blank as "+", every other byte as %XX.
std::string encodeQuery(std::vector<std::pair<std::string, std::string>> params);
std::string queryEscape(std::string_view s);
// One path segment: every byte but ASCII letters, digits and "-._~" as %XX, so that no text can
// add a segment, a query or a fragment.
std::string escapePathSegment(std::string_view s);

}  // namespace sarnik::http
