#include <optional>

#include "apps/worker-node/collection/page.h"
#include "platform/text/text.h"

namespace sarnik {

Error sourceReturned(std::string_view source, const http::response& res) {
  const std::string head = std::string(source) + " returned ";
  return Error::make(head + res.StatusText, head + text::printable(res.StatusText));
}

http::request pageRequest(std::string url, const fetchOptions& opt) {
  http::request req;
  req.Method = "GET";
  req.URL = std::move(url);
  req.Timeout = opt.Timeout;
  req.MaxBodyBytes = pageWindowBytes;
  req.FailWhenTooLarge = false;
  // A source answer must not lead the node into the network it runs in.
  req.PublicRedirectsOnly = true;
  return req;
}

int64_t rateLimitWait(const std::optional<std::string>& retryAfter, int attempt) {
  if (retryAfter) {
    const std::optional<int64_t> v = text::parseInt64(*retryAfter);
    if (v && *v >= 1) return *v;
  }
  return int64_t{5} << attempt;
}

int64_t jsonSourceRetryAfter(const std::optional<std::string>& retryAfter) {
  const int64_t n = retryAfter ? text::parseInt64Saturating(*retryAfter).value_or(0) : 0;
  return n < 60 ? 900 : n;
}

std::string completionBody(pageResult page) {
  std::string head = "{\"next_cursor\":";
  json::appendString(head, page.NextCursor);
  head += ",\"results\":";
  if (!page.Records) return head + "null}";
  std::string body = std::move(page.Records->Text);
  if (body.empty()) body = "[]";
  body.insert(0, head);
  body += '}';
  return body;
}

}  // namespace sarnik
