// Retry-After (RFC 9110, 10.2.3): delay-seconds or an HTTP date.
#include <curl/curl.h>

#include <algorithm>
#include <string>

#include "platform/http/http.h"

namespace sarnik::http {

std::optional<int64_t> retryAfterSeconds(std::string_view value, int64_t now, int64_t cap) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Any number of digits: past the cap the value no longer matters.
    int64_t seconds = 0;
    for (char c : value) {
      seconds = seconds * 10 + (c - '0');
      if (seconds >= cap) return cap;
    }
    return seconds;
  }
  // An HTTP date names a weekday first; curl's parser would also take bare numbers and words.
  if (value.size() < 4 || !std::isalpha(static_cast<unsigned char>(value[0]))) return std::nullopt;
  const time_t at = curl_getdate(std::string(value).c_str(), nullptr);
  if (at == -1) return std::nullopt;
  return std::clamp<int64_t>(static_cast<int64_t>(at) - now, 0, cap);
}

}  // namespace sarnik::http
