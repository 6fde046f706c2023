#include "platform/http/http.h"
#include "platform/text/text.h"

namespace sarnik::http {

std::optional<std::string> response::headerValue(std::string_view name) const {
  for (const auto& h : Headers) {
    if (text::equalsIgnoreCase(h.Name, name)) {
      return h.Value;
    }
  }
  return std::nullopt;
}

std::string bodyTooLarge::text() const {
  return "answer body larger than " + std::to_string(Limit) + " bytes";
}

}  // namespace sarnik::http
