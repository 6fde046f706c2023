#include "apps/worker-node/inventory/inventory.h"
#include "platform/text/text.h"

namespace sarnik {

namespace {
// Bounds the record on hosts with many mounts (containers, bind mounts, snap loops).
constexpr size_t maxStorageEntries = 128;
}  // namespace

std::vector<json::object> storageInventory() {
  std::vector<json::object> entries;
  std::string listing = runProbe("df", {"-Pk"});
  std::vector<std::string_view> lines = text::split(listing, '\n');
  // Line 0 is df's header, whatever it says.
  for (size_t i = 1; i < lines.size() && entries.size() < maxStorageEntries; ++i) {
    std::vector<std::string_view> f = text::fields(lines[i]);
    // File system, total, used, available, capacity, mount; a mount with blanks adds fields.
    if (f.size() < 6) continue;
    std::optional<uint64_t> total = text::parseUint64(f[1]);
    std::optional<uint64_t> available = text::parseUint64(f[3]);
    if (!total || !available) continue;
    entries.push_back(json::object{
        {"free_bytes", json::value(*available << 10)},
        {"mount", json::value(std::string(f.back()))},
        {"total_bytes", json::value(*total << 10)},
    });
  }
  return entries;
}

}  // namespace sarnik
