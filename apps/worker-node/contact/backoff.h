#pragma once
// How long a node leaves the server alone after a run: nothing after an answer, a growing random
// wait after failures in a row, and never less than the server asked for with Retry-After.
//
//   contactPlan next = planNextContact(serverAnswer::failure, std::nullopt, state.Failures, state.NextContactAt,
//                                      now, random());
//   state.Failures = next.Failures; state.NextContactAt = next.NextContactAt;

#include <cstdint>
#include <optional>

namespace sarnik {

// What a run learnt of the server.
enum class serverAnswer {
  none,      // the run ended before the server said anything of its state: nothing changes
  success,   // the policy fetch or the enrollment succeeded (later steps did not fail)
  answered,  // an answer that is not a failure: 401, 403, 404 and any other 4xx but 429
  failure,   // a 5xx or 429 answer, or a transport failure (refused, reset, timed out, TLS)
};

// The verdict of an HTTP status from the Sarnik server: 2xx success, 429 and 5xx failure, any
// other an answer.
serverAnswer answerForStatus(int64_t status);

// Retry-After is obeyed up to an hour.
inline constexpr int64_t maxRetryAfterSeconds = 3600;
// The longest wait after failures in a row, and the first one.
inline constexpr int64_t maxBackoffSeconds = 600;
inline constexpr int64_t firstBackoffSeconds = 60;

struct contactPlan {
  int64_t Failures = 0;       // in a row
  int64_t NextContactAt = 0;  // seconds since the epoch; 0: any time
};

// The wait after the n-th failure in a row (n >= 1): uniformly random (from `random`) between
// half and all of min(600 s, 60 s * 2^(n-1)), in whole seconds.
int64_t backoffSeconds(int64_t failures, uint64_t random);

// The state after a run that ended with `answer` at `now`. A failure counts one more in a row and
// waits backoffSeconds, and at least retryAfter when the server sent one (already capped). An
// answer or a success clears both; none keeps them.
contactPlan planNextContact(serverAnswer answer, std::optional<int64_t> retryAfter, int64_t failuresBefore,
                            int64_t nextContactBefore, int64_t now, uint64_t random);

// The time a scheduled run at `now` must leave the server alone until, if any: a stored time
// more than an hour ahead is ignored (the clock was set back), as is one already reached.
std::optional<int64_t> deferredUntil(int64_t nextContactAt, int64_t now);

}  // namespace sarnik
