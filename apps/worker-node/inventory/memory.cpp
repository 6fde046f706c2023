#include <string_view>

#include "apps/worker-node/inventory/inventory.h"
#include "platform/files/files.h"
#include "platform/text/text.h"

namespace sarnik {

uint64_t totalMemoryFrom(const std::string& path) {
  Result<std::string> content = files::readFile(path);
  if (!content) return 0;
  constexpr std::string_view prefix = "MemTotal:";
  for (std::string_view line : text::split(*content, '\n')) {
    if (!line.starts_with(prefix)) continue;
    std::vector<std::string_view> f = text::fields(line);
    if (f.size() < 2) continue;
    // The kernel reports kB; a figure that is no number reads as 0, one beyond 64 bits as the
    // largest, and the shift wraps like any unsigned product.
    return text::parseUint64Saturating(f[1]).value_or(0) << 10;
  }
  return 0;
}

uint64_t totalMemory() { return totalMemoryFrom("/proc/meminfo"); }

}  // namespace sarnik
