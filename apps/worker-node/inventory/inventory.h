#pragma once
// The node's description of its host, sent at enrollment and with every inventory upload.
//
//   inventory inv = collectInventory(label);   // never fails; missing sources leave zeros
//   std::string body = json::encode(inv);      // twelve members, maps in key order
//   for (const json::object& disk : storageInventory()) use(disk.at("free_bytes"));
//
// Nested objects are open maps (json::object) so their members are written in ascending byte
// order; the lists are created empty so they are written as [] rather than null.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"

namespace sarnik {

struct inventory {
  int64_t SchemaVersion = 1;
  std::string NodeLabel;
  std::string HostName;
  json::object Platform;      // "architecture", "system"
  json::object CPU;           // "logical_cores" (int64)
  json::object Memory;        // "total_bytes" (uint64)
  std::vector<json::object> Storage;  // "free_bytes", "mount", "total_bytes"
  std::vector<json::object> GPU;      // "memory_bytes", "name"
  json::object Tools;         // "docker", "git" (when present), "sarnik_node"
  json::object Capabilities;  // "native_binary"
  std::vector<json::object> NetworkProbes;  // always empty
  json::object Privacy;       // four "*_collected" flags, all false
};

inline constexpr auto jsonRecord(const inventory*) {
  return json::record<inventory>("inventory", json::field("schema_version", &inventory::SchemaVersion),
                                 json::field("node_label", &inventory::NodeLabel),
                                 json::field("hostname", &inventory::HostName),
                                 json::field("platform", &inventory::Platform),
                                 json::field("cpu", &inventory::CPU),
                                 json::field("memory", &inventory::Memory),
                                 json::field("storage", &inventory::Storage),
                                 json::field("gpu", &inventory::GPU),
                                 json::field("tools", &inventory::Tools),
                                 json::field("capabilities", &inventory::Capabilities),
                                 json::field("network_probes", &inventory::NetworkProbes),
                                 json::field("privacy", &inventory::Privacy));
}

// Every external program run by the probes is cut off after this long and then counts as
// failed, so a hanging tool cannot hold up the run.
inline constexpr std::chrono::seconds probeTimeLimit{5};
// Likewise a tool that prints without end: past this much output it is killed and counts as
// failed. Real outputs of df, nvidia-smi, git and docker are a few KiB.
inline constexpr size_t probeOutputLimitBytes = 1 << 20;

// A complete record for this host, with the label unchanged.
[[nodiscard]] inventory collectInventory(std::string_view label);

// Mounted file systems from "df -Pk", at most 128, in listing order.
[[nodiscard]] std::vector<json::object> storageInventory();

// NVIDIA GPUs from nvidia-smi, in listing order.
[[nodiscard]] std::vector<json::object> gpuInventory();

// "sarnik_node" always; "git" and "docker" when their --version prints something.
[[nodiscard]] json::object toolVersions();

// Total memory in bytes from /proc/meminfo; 0 when it cannot be determined.
[[nodiscard]] uint64_t totalMemory();
// The same, read from another file in meminfo format.
[[nodiscard]] uint64_t totalMemoryFrom(const std::string& path);

// Logical CPUs in the process's affinity mask, counted once at program start; at least 1.
[[nodiscard]] int64_t logicalCores();

// The kernel's node name; empty when it cannot be read.
[[nodiscard]] std::string hostName();

// Runs a program found on PATH with standard input from the null device and returns its
// combined output trimmed of white space; empty when it is missing, fails, is killed, runs
// past timeLimit or prints more than probeOutputLimitBytes.
[[nodiscard]] std::string runProbe(std::string_view name, const std::vector<std::string>& args,
                                   std::chrono::milliseconds timeLimit = probeTimeLimit);

}  // namespace sarnik
