#include "apps/worker-node/inventory/inventory.h"
#include "apps/worker-node/version.h"

namespace sarnik {

json::object toolVersions() {
  json::object tools{{"sarnik_node", json::value(versionString())}};
  for (const char* tool : {"git", "docker"}) {
    std::string out = runProbe(tool, {"--version"});
    if (out.empty()) continue;
    tools[tool] = json::value(out.substr(0, out.find('\n')));
  }
  return tools;
}

}  // namespace sarnik
