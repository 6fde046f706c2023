#pragma once
// When a node contacts the server: its own moment in the minute under cron, and the minute of the
// hour at which it takes a newly offered release. Both come from a digest of the node's identity,
// so that a fleet spreads evenly and an operator can work out any node's figures by hand.
//
//   int64_t own = ownMillisecond(nodeIdentity(creds.NodeID, hostName(), ::getuid()));
//   std::this_thread::sleep_for(cronWait(millisecondOfMinute(now), own));
//   bool later = rolloutMinute(identity, "1.9.2") > minutesSinceFirstSeen;

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace sarnik {

inline constexpr int64_t millisecondsPerMinute = 60'000;

// The node id once enrolled; before that the host name, a line feed and the decimal user id.
std::string nodeIdentity(std::string_view nodeID, std::string_view hostName, uint64_t uid);

// The first 8 bytes of SHA-256(text) as a big-endian unsigned number.
uint64_t digestNumber(std::string_view text);

// The node's own millisecond of the minute: digestNumber(identity) mod 60,000.
int64_t ownMillisecond(std::string_view identity);

// The minute of the hour after which the node installs version: digestNumber(identity, a line
// feed, version) mod 60.
int64_t rolloutMinute(std::string_view identity, std::string_view version);

// The millisecond of the minute of a wall-clock time.
int64_t millisecondOfMinute(std::chrono::system_clock::time_point t);

// How long a run started at millisecond `now` of its minute waits for the node's own
// millisecond: 0 when they are equal, otherwise until it next comes round (under a minute).
std::chrono::milliseconds cronWait(int64_t nowMillisecond, int64_t ownMillisecond);

}  // namespace sarnik
