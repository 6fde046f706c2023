// The node's contact decisions, one per line, for a fleet model (bench/fleet.py) to ask in bulk:
// one process answers a whole run, so that a model of 100,000 nodes costs no process per node.
//
// Reads commands on standard input, fields separated by single blanks, and writes one answer line
// per command, in order. Times are seconds since the epoch unless named ms.
//
//   own <identity>                          -> own millisecond of the minute
//   wait <nowMsOfMinute> <ownMs>            -> ms a cron-started run waits
//   rollout <identity> <version>            -> minute of the hour (0..59)
//   retry-after <now> <header value>        -> seconds (capped at an hour), or "-"; the value is
//                                              the rest of the line and may be empty
//   after <kind> <failuresBefore> <nextBefore> <now> <random-u64> [retryAfterSeconds]
//                                           -> "<failures> <nextContactAt>"; kind is an HTTP
//                                              status, or refused, reset, timeout or tls
//   deferred <nextContactAt> <now>          -> the time sends wait until, or "-"
//
// A line that cannot be read is answered "error <reason>" and the next line is read. Answers are
// flushed whenever no further input is waiting, so a caller may write a batch and then read it.

#include <charconv>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/worker-node/contact/backoff.h"
#include "apps/worker-node/contact/schedule.h"
#include "platform/http/http.h"

namespace {

using namespace sarnik;

// Splits off the next blank-separated field of `rest`.
std::string_view nextField(std::string_view& rest) {
  const size_t end = rest.find(' ');
  std::string_view field = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return field;
}

template <typename T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Reads exactly `count` numbers from `rest`; nothing when one is missing or malformed.
template <typename T>
std::optional<std::vector<T>> numbers(std::string_view& rest, size_t count) {
  std::vector<T> out;
  for (size_t i = 0; i < count; i++) {
    std::optional<T> n = number<T>(nextField(rest));
    if (!n) return std::nullopt;
    out.push_back(*n);
  }
  return out;
}

std::optional<serverAnswer> answerOfKind(std::string_view kind) {
  if (kind == "refused" || kind == "reset" || kind == "timeout" || kind == "tls") return serverAnswer::failure;
  std::optional<int64_t> status = number<int64_t>(kind);
  if (!status || *status < 100 || *status > 999) return std::nullopt;
  return answerForStatus(*status);
}

std::string answer(std::string_view line) {
  std::string_view rest = line;
  const std::string_view command = nextField(rest);
  if (command == "own") {
    if (rest.empty()) return "error own: no identity";
    return std::to_string(ownMillisecond(rest));
  }
  if (command == "wait") {
    auto n = numbers<int64_t>(rest, 2);
    if (!n || !rest.empty()) return "error wait: two numbers expected";
    return std::to_string(cronWait((*n)[0], (*n)[1]).count());
  }
  if (command == "rollout") {
    // The identity is one field; the version is the rest of the line.
    const std::string_view identity = nextField(rest);
    if (identity.empty() || rest.empty()) return "error rollout: identity and version expected";
    return std::to_string(rolloutMinute(identity, rest));
  }
  if (command == "retry-after") {
    std::optional<int64_t> now = number<int64_t>(nextField(rest));
    if (!now) return "error retry-after: no time";
    std::optional<int64_t> seconds = http::retryAfterSeconds(rest, *now, maxRetryAfterSeconds);
    return seconds ? std::to_string(*seconds) : "-";
  }
  if (command == "after") {
    std::optional<serverAnswer> kind = answerOfKind(nextField(rest));
    if (!kind) return "error after: unknown answer kind";
    auto n = numbers<int64_t>(rest, 3);
    std::optional<uint64_t> random = number<uint64_t>(nextField(rest));
    if (!n || !random) return "error after: failures, next, now and random expected";
    std::optional<int64_t> retryAfter;
    if (!rest.empty()) {
      retryAfter = number<int64_t>(nextField(rest));
      if (!retryAfter || !rest.empty()) return "error after: bad retry-after seconds";
    }
    const contactPlan plan = planNextContact(*kind, retryAfter, (*n)[0], (*n)[1], (*n)[2], *random);
    return std::to_string(plan.Failures) + " " + std::to_string(plan.NextContactAt);
  }
  if (command == "deferred") {
    auto n = numbers<int64_t>(rest, 2);
    if (!n || !rest.empty()) return "error deferred: two numbers expected";
    std::optional<int64_t> until = deferredUntil((*n)[0], (*n)[1]);
    return until ? std::to_string(*until) : "-";
  }
  return "error unknown command";
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::cin.tie(nullptr);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::cout << answer(line) << '\n';
    if (std::cin.rdbuf()->in_avail() <= 0) std::cout.flush();
  }
  std::cout.flush();
  return 0;
}
