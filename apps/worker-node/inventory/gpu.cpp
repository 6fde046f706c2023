#include "apps/worker-node/inventory/inventory.h"
#include "platform/text/text.h"

namespace sarnik {

std::vector<json::object> gpuInventory() {
  std::vector<json::object> entries;
  std::string listing = runProbe("nvidia-smi", {"--query-gpu=name,memory.total", "--format=csv,noheader,nounits"});
  for (std::string_view line : text::split(listing, '\n')) {
    // "name, MiB"; a name holding a comma cannot be told apart from the figure, so it is dropped.
    std::vector<std::string_view> parts = text::split(line, ',');
    if (parts.size() != 2) continue;
    // Placeholders such as "[N/A]" read as 0 and the GPU is still listed; a figure beyond 64
    // bits reads as the largest, and the shift to bytes then wraps modulo 2^64, as the record
    // defines every such shift.
    uint64_t mebibytes = text::parseUint64Saturating(text::trimSpace(parts[1])).value_or(0);
    entries.push_back(json::object{
        {"memory_bytes", json::value(mebibytes << 20)},
        {"name", json::value(std::string(text::trimSpace(parts[0])))},
    });
  }
  return entries;
}

}  // namespace sarnik
