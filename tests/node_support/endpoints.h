#pragma once
// The Sarnik server's endpoints that a run of the node reaches, as fakeServer keys
// ("METHOD path").
//
//   server.answer(testing_support::enrollKey, 200, R"({"node_id":"n","token":"t"})");

namespace testing_support {

inline constexpr const char* configKey = "GET /api/backend/worker-nodes/config";
inline constexpr const char* enrollKey = "POST /api/backend/worker-nodes/enroll";
inline constexpr const char* heartbeatKey = "POST /api/backend/worker-nodes/heartbeat";
inline constexpr const char* inventoryKey = "POST /api/backend/worker-nodes/inventory";
inline constexpr const char* claimKey = "POST /api/backend/worker-nodes/collection/claim";

}  // namespace testing_support
