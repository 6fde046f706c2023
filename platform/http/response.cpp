#include <strings.h>

#include "platform/http/http.h"

namespace sarnik::http {

std::optional<std::string> response::headerValue(std::string_view name) const {
  for (const auto& h : Headers) {
    if (h.Name.size() == name.size() && strncasecmp(h.Name.data(), name.data(), name.size()) == 0) {
      return h.Value;
    }
  }
  return std::nullopt;
}

std::string bodyTooLarge::text() const {
  return "answer body larger than " + std::to_string(Limit) + " bytes";
}

}  // namespace sarnik::http
