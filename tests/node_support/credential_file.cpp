#include "tests/node_support/credential_file.h"

#include <iterator>

namespace sarnik::support::testing {

std::string credentialText(const std::string& server, const std::string& token, int64_t invInterval,
                           int64_t hbInterval, int64_t lastInv, int64_t lastHb) {
  return "{\n  \"server\": \"" + server + "\",\n  \"node_id\": \"node-7\",\n  \"token\": \"" + token +
         "\",\n  \"node_label\": \"lab\",\n  \"inventory_interval_minutes\": " + std::to_string(invInterval) +
         ",\n  \"heartbeat_interval_minutes\": " + std::to_string(hbInterval) +
         ",\n  \"last_inventory_at\": " + std::to_string(lastInv) +
         ",\n  \"last_heartbeat_at\": " + std::to_string(lastHb) + "\n}\n";
}

int64_t storedNumber(const std::string& text, const std::string& member) {
  const std::string key = "\"" + member + "\": ";
  size_t at = text.find(key);
  return at == std::string::npos ? -1 : std::stoll(text.substr(at + key.size()));
}

bool isWholeCredentialFile(const std::string& text) {
  static const char* const members[] = {"server", "node_id", "token", "node_label", "inventory_interval_minutes",
                                        "heartbeat_interval_minutes", "last_inventory_at", "last_heartbeat_at"};
  if (text.size() < 4 || text.rfind("{\n", 0) != 0 || text.compare(text.size() - 3, 3, "\n}\n") != 0) return false;
  size_t pos = 2;
  for (size_t i = 0; i < std::size(members); i++) {
    const std::string prefix = std::string("  \"") + members[i] + "\": ";
    if (text.compare(pos, prefix.size(), prefix) != 0) return false;
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) return false;
    const bool last = i + 1 == std::size(members);
    if ((text[end - 1] == ',') == last) return false;
    pos = end + 1;
  }
  return pos == text.size() - 2;
}

}  // namespace sarnik::support::testing
