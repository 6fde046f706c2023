#include <limits>

#include "apps/worker-node/collection/page.h"

namespace sarnik {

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

decimalReading readSignedDecimal(std::string_view text) {
  decimalReading r;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return r;
  // Accumulated as a negative number, which reaches the one more value below zero.
  constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
  int64_t acc = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return r;
    const int digit = c - '0';
    if (!r.OutOfRange) {
      if (acc < (lowest + digit) / 10) {
        r.OutOfRange = true;
      } else {
        acc = acc * 10 - digit;
      }
    }
  }
  r.Reads = true;
  if (r.OutOfRange) {
    r.Value = negative ? lowest : std::numeric_limits<int64_t>::max();
  } else if (negative) {
    r.Value = acc;
  } else if (acc == lowest) {
    r.OutOfRange = true;
    r.Value = std::numeric_limits<int64_t>::max();
  } else {
    r.Value = -acc;
  }
  return r;
}

int64_t rateLimitWait(const std::optional<std::string>& retryAfter, int attempt) {
  if (retryAfter) {
    decimalReading r = readSignedDecimal(*retryAfter);
    if (r.Reads && !r.OutOfRange && r.Value >= 1) return r.Value;
  }
  return int64_t{5} << attempt;
}

int64_t jsonSourceRetryAfter(const std::optional<std::string>& retryAfter) {
  int64_t n = retryAfter ? readSignedDecimal(*retryAfter).Value : 0;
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
