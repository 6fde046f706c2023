#include "apps/worker-node/inventory/inventory.h"

#include <sched.h>
#include <sys/utsname.h>

#include <cerrno>
#include <memory>

namespace sarnik {

namespace {

// Counts the CPUs of the affinity mask, growing the set for hosts with more CPUs than the
// default cpu_set_t holds (the kernel answers EINVAL when the set is too small).
int64_t countAffinityCPUs() {
  for (int ncpus = CPU_SETSIZE; ncpus <= (1 << 22); ncpus *= 2) {
    size_t size = CPU_ALLOC_SIZE(ncpus);
    std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(ncpus), [](cpu_set_t* s) { CPU_FREE(s); });
    if (!set) return 1;
    CPU_ZERO_S(size, set.get());
    if (sched_getaffinity(0, size, set.get()) == 0) {
      int n = CPU_COUNT_S(size, set.get());
      return n > 0 ? n : 1;
    }
    if (errno != EINVAL) return 1;
  }
  return 1;
}

// Taken once when the program is loaded, so every record of a run reports the same figure.
const int64_t startupLogicalCores = countAffinityCPUs();

}  // namespace

int64_t logicalCores() { return startupLogicalCores; }

std::string hostName() {
  struct utsname u {};
  if (uname(&u) != 0) return {};
  return u.nodename;
}

inventory collectInventory(std::string_view label) {
  inventory inv;
  inv.SchemaVersion = 1;
  inv.NodeLabel = std::string(label);
  inv.HostName = hostName();
  inv.Platform = {{"architecture", json::value("amd64")}, {"system", json::value("linux")}};
  inv.CPU = {{"logical_cores", json::value(logicalCores())}};
  inv.Memory = {{"total_bytes", json::value(totalMemory())}};
  inv.Storage = storageInventory();
  inv.GPU = gpuInventory();
  inv.Tools = toolVersions();
  inv.Capabilities = {{"native_binary", json::value(true)}};
  inv.NetworkProbes = {};
  inv.Privacy = {
      {"credentials_collected", json::value(false)},
      {"environment_variables_collected", json::value(false)},
      {"ip_addresses_collected", json::value(false)},
      {"process_list_collected", json::value(false)},
  };
  return inv;
}

}  // namespace sarnik
