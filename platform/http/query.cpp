#include <algorithm>

#include "platform/http/http.h"
#include "platform/text/hex.h"

namespace sarnik::http {

namespace {

std::string escape(std::string_view s, bool blankAsPlus) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else if (c == ' ' && blankAsPlus) {
      out += '+';
    } else {
      out += '%';
      text::appendHex(out, c, 2, true);
    }
  }
  return out;
}

}  // namespace

std::string queryEscape(std::string_view s) { return escape(s, true); }
std::string escapePathSegment(std::string_view s) { return escape(s, false); }

std::string encodeQuery(std::vector<std::pair<std::string, std::string>> params) {
  // Stable, so repeated names keep the order in which the caller gave their values.
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += queryEscape(name);
    out += '=';
    out += queryEscape(value);
  }
  return out;
}

}  // namespace sarnik::http
