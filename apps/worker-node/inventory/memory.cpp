#include <string_view>

#include "apps/worker-node/inventory/inventory.h"
#include "apps/worker-node/inventory/number.h"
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
    // The kernel reports kB; the shift wraps like any unsigned product.
    return inventory_detail::saturatingNumber(f[1]) << 10;
  }
  return 0;
}

uint64_t totalMemory() { return totalMemoryFrom("/proc/meminfo"); }

}  // namespace sarnik
