// Times as text, always in UTC.
#include <ctime>
#include <cstdio>

#include "platform/text/text.h"

namespace sarnik::text {
namespace {

std::string formatted(int64_t seconds, const char* format) {
  const auto t = static_cast<time_t>(seconds);
  std::tm parts{};
  char out[64];
  if (::gmtime_r(&t, &parts) == nullptr) return std::to_string(seconds);
  const size_t n = std::strftime(out, sizeof out, format, &parts);
  return n == 0 ? std::to_string(seconds) : std::string(out, n);
}

}  // namespace

std::string rfc3339(int64_t seconds) { return formatted(seconds, "%Y-%m-%dT%H:%M:%SZ"); }

std::string rfc3339Milliseconds(int64_t milliseconds) {
  int64_t seconds = milliseconds / 1000;
  int64_t fraction = milliseconds % 1000;
  if (fraction < 0) fraction += 1000, seconds -= 1;
  std::string out = formatted(seconds, "%Y-%m-%dT%H:%M:%S");
  char tail[8];
  std::snprintf(tail, sizeof tail, ".%03dZ", static_cast<int>(fraction));
  return out + tail;
}

std::string utcTime(int64_t seconds) { return formatted(seconds, "%Y-%m-%d %H:%M:%S UTC"); }

std::optional<int64_t> parseRFC3339(std::string_view s) {
  // YYYY-MM-DDThh:mm:ss
  static constexpr std::string_view shape = "####-##-##T##:##:##";
  if (s.size() < shape.size() + 1 || s.back() != 'Z') return std::nullopt;
  for (size_t i = 0; i < shape.size(); i++) {
    if (shape[i] == '#' ? !isASCIIDigit(s[i]) : s[i] != shape[i]) return std::nullopt;
  }
  std::string_view rest = s.substr(shape.size(), s.size() - shape.size() - 1);
  if (!rest.empty()) {
    if (rest[0] != '.' || rest.size() < 2) return std::nullopt;
    for (char c : rest.substr(1)) {
      if (!isASCIIDigit(c)) return std::nullopt;
    }
  }
  auto number = [&](size_t at, size_t len) {
    int n = 0;
    for (size_t i = at; i < at + len; i++) n = n * 10 + (s[i] - '0');
    return n;
  };
  std::tm parts{};
  parts.tm_year = number(0, 4) - 1900;
  parts.tm_mon = number(5, 2) - 1;
  parts.tm_mday = number(8, 2);
  parts.tm_hour = number(11, 2);
  parts.tm_min = number(14, 2);
  parts.tm_sec = number(17, 2);
  if (parts.tm_mon > 11 || parts.tm_mday < 1 || parts.tm_mday > 31 || parts.tm_hour > 23 || parts.tm_min > 59 ||
      parts.tm_sec > 60) {
    return std::nullopt;
  }
  return static_cast<int64_t>(::timegm(&parts));
}

}  // namespace sarnik::text
