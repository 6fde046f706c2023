/*
 * Holds the node-management endpoint paths and two answer records, the enrollment answer and the
 * policy. Each record has a jsonRecord overload that binds its fields to snake_case JSON keys. The
 * paths begin with "/" and are appended to a server base URL that has already gone through
 * trimTrailingSlashes.
 */
#pragma once
// The node-management records of the Sarnik server and the paths of its endpoints.

#include <cstdint>
#include <string>

#include "platform/json/json.h"

namespace sarnik {

// Relative to the server base URL; a base that kept a trailing "/" would produce "//api/...".
inline constexpr std::string_view enrollPath = "/api/backend/worker-nodes/enroll";
inline constexpr std::string_view configPath = "/api/backend/worker-nodes/config";
inline constexpr std::string_view heartbeatPath = "/api/backend/worker-nodes/heartbeat";
inline constexpr std::string_view inventoryPath = "/api/backend/worker-nodes/inventory";

struct enrollmentResponse {
  std::string NodeID;
  std::string Token;
  bool UploadsEnabled = false;
  // Both intervals are in minutes and are copied into the stored credentials at enrollment.
  int64_t InventoryIntervalMinutes = 0;
  int64_t HeartbeatIntervalMinutes = 0;
};
// The pointer parameter only picks the overload by type and is never read. For example, NodeID
// travels as "node_id".
constexpr auto jsonRecord(const enrollmentResponse*) {
  using R = enrollmentResponse;
  return json::record<R>("enrollmentResponse", json::field("node_id", &R::NodeID), json::field("token", &R::Token),
                         json::field("uploads_enabled", &R::UploadsEnabled),
                         json::field("inventory_interval_minutes", &R::InventoryIntervalMinutes),
                         json::field("heartbeat_interval_minutes", &R::HeartbeatIntervalMinutes));
}

struct policy {
  std::string NodeID;
  bool UploadsEnabled = false;
  int64_t InventoryIntervalMinutes = 0;
  int64_t HeartbeatIntervalMinutes = 0;
  // Passed unchanged to the collection step as its parallelism.
  int64_t CollectionParallelism = 0;
};
constexpr auto jsonRecord(const policy*) {
  using R = policy;
  return json::record<R>("policy", json::field("node_id", &R::NodeID),
                         json::field("uploads_enabled", &R::UploadsEnabled),
                         json::field("inventory_interval_minutes", &R::InventoryIntervalMinutes),
                         json::field("heartbeat_interval_minutes", &R::HeartbeatIntervalMinutes),
                         json::field("collection_parallelism", &R::CollectionParallelism));
}

// The server base URL with every trailing "/" removed.
std::string trimTrailingSlashes(std::string_view url);

}  // namespace sarnik
