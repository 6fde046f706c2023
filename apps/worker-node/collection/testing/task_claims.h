#pragma once
// Claim answers that offer harvest tasks, queued on the stand-in for the Sarnik server. They live
// here, above collection, since the server stand-in knows nothing of tasks.
//
//   server::testing::fakeServer server;
//   queueTask(server, {.Available = true, .TaskID = "t1", .Source = "arxiv", .PerPage = 10});

#include "apps/worker-node/collection/collection.h"
#include "apps/worker-node/server/testing/fake_server.h"

namespace sarnik::collection::testing {

// The next claim that finds no answer queued before it is answered 200 with task.
void queueTask(server::testing::fakeServer& server, const collectionTask& task);

}  // namespace sarnik::collection::testing
