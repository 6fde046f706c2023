/*
 * Encodes a harvest task as JSON and queues it as a 200 answer under the fake server's claim key.
 */
#include "apps/worker-node/collection/testing/task_claims.h"

#include "platform/json/json.h"

namespace sarnik::collection::testing {

void queueTask(server::testing::fakeServer& server, const collectionTask& task) {
  server.queueAnswer(server::testing::claimKey, 200, json::encode(task));
}

}  // namespace sarnik::collection::testing
