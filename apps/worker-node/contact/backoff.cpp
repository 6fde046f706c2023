/*
 * Turns how a run ended into the node's next contact plan. answerForStatus sorts HTTP statuses,
 * and planNextContact counts failures in a row and schedules the wait from backoffSeconds or
 * Retry-After. deferredUntil decides at a later run whether that stored time still holds.
 */
#include "apps/worker-node/contact/backoff.h"

#include <algorithm>

namespace sarnik {

serverAnswer answerForStatus(int64_t status) {
  if (status >= 200 && status <= 299) return serverAnswer::success;
  if (status == 429 || status >= 500) return serverAnswer::failure;
  return serverAnswer::answered;
}

int64_t backoffSeconds(int64_t failures, uint64_t random) {
  int64_t full = maxBackoffSeconds;
  // 60 s * 2^(n-1) passes 600 s from n = 5 on; the shift is only taken below that.
  if (failures <= 4) full = std::min(maxBackoffSeconds, firstBackoffSeconds << std::max<int64_t>(failures - 1, 0));
  const int64_t half = full / 2;
  // With failures = 2, full is 120 and half is 60, and random % 61 adds 0 to 60, giving 60 to 120
  // seconds inclusive.
  return half + static_cast<int64_t>(random % static_cast<uint64_t>(full - half + 1));
}

contactPlan planNextContact(serverAnswer answer, std::optional<int64_t> retryAfter, int64_t failuresBefore,
                            int64_t nextContactBefore, int64_t now, uint64_t random) {
  switch (answer) {
    case serverAnswer::none:
      // A negative stored count is read as zero.
      return {std::max<int64_t>(failuresBefore, 0), nextContactBefore};
    case serverAnswer::success:
    case serverAnswer::answered:
      return {};
    case serverAnswer::failure:
      break;
  }
  const int64_t failures = std::max<int64_t>(failuresBefore, 0) + 1;
  int64_t wait = backoffSeconds(failures, random);
  // Retry-After is clamped to 0..3600 and can only lengthen the backoff, never shorten it.
  if (retryAfter) wait = std::max(wait, std::clamp<int64_t>(*retryAfter, 0, maxRetryAfterSeconds));
  return {failures, now + wait};
}

std::optional<int64_t> deferredUntil(int64_t nextContactAt, int64_t now) {
  if (nextContactAt <= now || nextContactAt - now > maxRetryAfterSeconds) return std::nullopt;
  return nextContactAt;
}

}  // namespace sarnik
