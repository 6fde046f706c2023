/*
 * Derives a node's timing from SHA-256 of its identity, which is the node id or host name plus
 * user id. digestNumber takes the digest's first 8 bytes, and ownMillisecond and rolloutMinute
 * reduce that number modulo 60,000 and 60. millisecondOfMinute and cronWait then turn the wall
 * clock into the wait before the own millisecond.
 */
#include "apps/worker-node/contact/schedule.h"

#include "platform/digest/digest.h"

namespace sarnik {

std::string nodeIdentity(std::string_view nodeID, std::string_view hostName, uint64_t uid) {
  if (!nodeID.empty()) return std::string(nodeID);
  return std::string(hostName) + "\n" + std::to_string(uid);
}

uint64_t digestNumber(std::string_view text) {
  const std::array<uint8_t, 32> sum = digest::sha256(text);
  uint64_t n = 0;
  for (int i = 0; i < 8; i++) n = (n << 8) | sum[static_cast<size_t>(i)];
  return n;
}

int64_t ownMillisecond(std::string_view identity) {
  return static_cast<int64_t>(digestNumber(identity) % static_cast<uint64_t>(millisecondsPerMinute));
}

int64_t rolloutMinute(std::string_view identity, std::string_view version) {
  std::string text(identity);
  text += '\n';
  text.append(version);
  return static_cast<int64_t>(digestNumber(text) % 60u);
}

int64_t millisecondOfMinute(std::chrono::system_clock::time_point t) {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const int64_t r = ms % millisecondsPerMinute;
  // C++ % keeps the dividend's sign, so a time 1 ms before the epoch gives -1, moved to 59,999.
  return r < 0 ? r + millisecondsPerMinute : r;
}

std::chrono::milliseconds cronWait(int64_t nowMillisecond, int64_t ownMillisecond) {
  // The same sign rule: own 0 at now 59,999 gives -59,999, wrapped to 1.
  int64_t wait = (ownMillisecond - nowMillisecond) % millisecondsPerMinute;
  if (wait < 0) wait += millisecondsPerMinute;
  return std::chrono::milliseconds(wait);
}

}  // namespace sarnik
