// Where a redirect of an outside request may not lead: the addresses that the IANA IPv4 and IPv6
// Special-Purpose Address Registries mark as not globally reachable, written as the registries
// write them, and the IPv4 addresses that IPv6 forms carry inside them.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/detail.h"
#include "platform/text/text.h"

namespace sarnik::http::detail {
namespace {

enum class reach { internal, global };
constexpr reach internal = reach::internal;
constexpr reach global = reach::global;

// One row of a registry: the block, its name there and its "Globally Reachable" column.
struct block {
  std::string_view Prefix;
  int Length;
  std::string_view Name;
  reach Reach;
};

// Every block whose "Globally Reachable" is False, and the True blocks inside one of them. The
// most specific block that holds an address decides; an address in none is global.
constexpr block ipv4Registry[] = {
    {"0.0.0.0", 8, "\"This network\"", internal},
    {"0.0.0.0", 32, "\"This host on this network\"", internal},
    {"10.0.0.0", 8, "Private-Use", internal},
    {"100.64.0.0", 10, "Shared Address Space", internal},
    {"127.0.0.0", 8, "Loopback", internal},
    {"169.254.0.0", 16, "Link Local", internal},
    {"172.16.0.0", 12, "Private-Use", internal},
    {"192.0.0.0", 24, "IETF Protocol Assignments", internal},
    {"192.0.0.0", 29, "IPv4 Service Continuity Prefix", internal},
    {"192.0.0.8", 32, "IPv4 dummy address", internal},
    {"192.0.0.9", 32, "Port Control Protocol Anycast", global},
    {"192.0.0.10", 32, "Traversal Using Relays around NAT Anycast", global},
    {"192.0.0.170", 32, "NAT64/DNS64 Discovery", internal},
    {"192.0.0.171", 32, "NAT64/DNS64 Discovery", internal},
    {"192.0.2.0", 24, "Documentation (TEST-NET-1)", internal},
    {"192.168.0.0", 16, "Private-Use", internal},
    {"198.18.0.0", 15, "Benchmarking", internal},
    {"198.51.100.0", 24, "Documentation (TEST-NET-2)", internal},
    {"203.0.113.0", 24, "Documentation (TEST-NET-3)", internal},
    {"240.0.0.0", 4, "Reserved", internal},
    {"255.255.255.255", 32, "Limited Broadcast", internal},
    // Not a special-purpose block but the multicast space: no server of a source lives there.
    {"224.0.0.0", 4, "Multicast", internal},
};

constexpr block ipv6Registry[] = {
    {"::1", 128, "Loopback Address", internal},
    {"::", 128, "Unspecified Address", internal},
    {"::ffff:0:0", 96, "IPv4-mapped Address", internal},
    {"64:ff9b:1::", 48, "IPv4-IPv6 Translat.", internal},
    {"100::", 64, "Discard-Only Address Block", internal},
    {"100:0:0:1::", 64, "Dummy IPv6 Prefix", internal},
    // Holds TEREDO (2001::/32), which is refused whatever client and server it names.
    {"2001::", 23, "IETF Protocol Assignments", internal},
    {"2001:1::1", 128, "Port Control Protocol Anycast", global},
    {"2001:1::2", 128, "Traversal Using Relays around NAT Anycast", global},
    {"2001:1::3", 128, "DNS-SD Service Registration Protocol Anycast", global},
    {"2001:2::", 48, "Benchmarking", internal},
    {"2001:3::", 32, "AMT", global},
    {"2001:4:112::", 48, "AS112-v6", global},
    {"2001:20::", 28, "ORCHIDv2", global},
    {"2001:30::", 28, "Drone Remote ID Protocol Entity Tags (DETs) Prefix", global},
    {"2001:db8::", 32, "Documentation", internal},
    {"3fff::", 20, "Documentation", internal},
    {"5f00::", 16, "Segment Routing (SRv6) SIDs", internal},
    {"fc00::", 7, "Unique-Local", internal},
    {"fe80::", 10, "Link-Local Unicast", internal},
    // Not in the registry: deprecated site-local addresses, still routed inside some sites, and
    // the multicast space.
    {"fec0::", 10, "Site-Local (deprecated)", internal},
    {"ff00::", 8, "Multicast", internal},
};

// IPv6 forms that carry an IPv4 address, which is then classified as well: a NAT64 gateway, a
// 6to4 or Teredo relay, or a dual-stack socket would deliver the connection to it.
struct embedding {
  std::string_view Prefix;
  int Length;
  std::string_view Name;
  size_t Offset;  // of the IPv4 address, in bytes
  bool Inverted;  // stored with every bit flipped
};

constexpr embedding ipv4Carriers[] = {
    {"::ffff:0:0", 96, "IPv4-mapped", 12, false},
    {"::", 96, "IPv4-compatible (deprecated)", 12, false},
    {"::ffff:0:0:0", 96, "IPv4-translated", 12, false},
    {"64:ff9b::", 96, "NAT64 well-known prefix", 12, false},
    {"2002::", 16, "6to4", 2, false},
    {"2001::", 32, "Teredo server", 4, false},
    {"2001::", 32, "Teredo client", 12, true},
};

// An IP address as 4 or 16 bytes.
struct ipAddress {
  std::array<unsigned char, 16> Bytes{};
  size_t Size = 0;
};

bool prefixEqual(const unsigned char* a, const unsigned char* b, int bits) {
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    const unsigned mask = bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFFu;
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// A table's prefixes in binary, made once.
template <typename row, size_t n>
std::vector<ipAddress> parsed(const row (&rows)[n], int family) {
  std::vector<ipAddress> out(n);
  for (size_t i = 0; i < n; ++i) {
    inet_pton(family, std::string(rows[i].Prefix).c_str(), out[i].Bytes.data());
    out[i].Size = family == AF_INET ? 4 : 16;
  }
  return out;
}

bool internalAddress(const ipAddress& ip);

bool carriesInternalIPv4(const ipAddress& ip) {
  static const std::vector<ipAddress> prefixes = parsed(ipv4Carriers, AF_INET6);
  for (size_t i = 0; i < std::size(ipv4Carriers); ++i) {
    const embedding& e = ipv4Carriers[i];
    if (!prefixEqual(ip.Bytes.data(), prefixes[i].Bytes.data(), e.Length)) continue;
    ipAddress v4;
    v4.Size = 4;
    for (size_t k = 0; k < 4; ++k) {
      v4.Bytes[k] = static_cast<unsigned char>(e.Inverted ? ~ip.Bytes[e.Offset + k] : ip.Bytes[e.Offset + k]);
    }
    if (internalAddress(v4)) return true;
  }
  return false;
}

const block* mostSpecificBlock(const ipAddress& ip) {
  static const std::vector<ipAddress> v4 = parsed(ipv4Registry, AF_INET);
  static const std::vector<ipAddress> v6 = parsed(ipv6Registry, AF_INET6);
  const std::span<const block> rows = ip.Size == 4 ? std::span<const block>(ipv4Registry) : ipv6Registry;
  const std::vector<ipAddress>& prefixes = ip.Size == 4 ? v4 : v6;
  const block* best = nullptr;
  for (size_t i = 0; i < rows.size(); ++i) {
    if ((best == nullptr || rows[i].Length > best->Length) &&
        prefixEqual(ip.Bytes.data(), prefixes[i].Bytes.data(), rows[i].Length)) {
      best = &rows[i];
    }
  }
  return best;
}

bool internalAddress(const ipAddress& ip) {
  if (ip.Size == 16 && carriesInternalIPv4(ip)) return true;
  const block* b = mostSpecificBlock(ip);
  return b != nullptr && b->Reach == internal;
}

// An address literal as a resolver reads it: IPv6 (its zone left aside), or IPv4 in every form
// that inet_aton takes ("127.1", "0x7f.1", "2130706433"), since a proxy that resolves the name
// takes them too.
std::optional<ipAddress> parseLiteral(const std::string& host) {
  ipAddress ip;
  if (host.find(':') != std::string::npos) {
    const std::string address = host.substr(0, host.find('%'));
    if (inet_pton(AF_INET6, address.c_str(), ip.Bytes.data()) != 1) return std::nullopt;
    ip.Size = 16;
    return ip;
  }
  in_addr v4{};
  if (inet_aton(host.c_str(), &v4) == 0) return std::nullopt;
  std::memcpy(ip.Bytes.data(), &v4, 4);
  ip.Size = 4;
  return ip;
}

}  // namespace

bool isInternalHost(std::string_view host) {
  std::string h = text::asciiLower(host);
  // "localhost." and "127.0.0.1." name what "localhost" and "127.0.0.1" name: a resolver takes
  // the final dot as the root of the name space.
  while (!h.empty() && h.back() == '.') h.pop_back();
  if (h.empty()) return true;  // no host, or only the root: nothing public to reach
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  const std::optional<ipAddress> ip = parseLiteral(h);
  return ip && internalAddress(*ip);
}

bool isInternalAddress(const sockaddr* address) {
  ipAddress ip;
  if (address->sa_family == AF_INET) {
    ip.Size = 4;
    std::memcpy(ip.Bytes.data(), &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
  } else if (address->sa_family == AF_INET6) {
    ip.Size = 16;
    std::memcpy(ip.Bytes.data(), &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
  } else {
    return true;  // not an internet address at all
  }
  return internalAddress(ip);
}

}  // namespace sarnik::http::detail
