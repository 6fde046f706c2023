#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <optional>
#include <string>

#include "platform/http/detail.h"

namespace sarnik::http {
namespace {

__extension__ typedef unsigned __int128 u128;

// An address as a number of 32 or 128 bits, so that a block's edges and their neighbours can be
// counted out.
struct number {
  u128 Value = 0;
  int Bits = 0;
};

number parse(const std::string& text) {
  unsigned char bytes[16] = {};
  number n;
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) {
    n.Bits = 32;
  } else if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
    n.Bits = 128;
  } else {
    ADD_FAILURE() << "not an address: " << text;
  }
  for (int i = 0; i < n.Bits / 8; ++i) n.Value = n.Value << 8 | bytes[i];
  return n;
}

std::string format(number n) {
  unsigned char bytes[16] = {};
  for (int i = n.Bits / 8 - 1; i >= 0; --i, n.Value >>= 8) bytes[i] = static_cast<unsigned char>(n.Value);
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(n.Bits == 32 ? AF_INET : AF_INET6, bytes, text, sizeof text);
  return text;
}

// The filter's verdict on an address, asked as a host name and as a connected peer; the two
// must agree, so that a proxy's and a direct connection's hop are judged alike.
bool internal(const std::string& text) {
  const bool asHost = detail::isInternalHost(text);
  sockaddr_storage peer{};
  if (text.find(':') == std::string::npos) {
    auto* in = reinterpret_cast<sockaddr_in*>(&peer);
    in->sin_family = AF_INET;
    inet_pton(AF_INET, text.c_str(), &in->sin_addr);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&peer);
    in6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr);
  }
  const bool asPeer = detail::isInternalAddress(reinterpret_cast<sockaddr*>(&peer));
  EXPECT_EQ(asHost, asPeer) << text;
  return asHost;
}

enum verdict { I, G, none };  // internal, global, no such neighbour (the end of the space)

// Each block: its first and last address get its verdict; the addresses just below and just
// above it get theirs, written out by hand.
TEST(SpecialAddresses, EveryRegistryBlockAndItsEdges) {
  struct row {
    std::string Block;
    verdict Inside, Below, Above;
  } rows[] = {
      {"0.0.0.0/8", I, none, G},
      {"0.0.0.0/32", I, none, I},
      {"10.0.0.0/8", I, G, G},
      {"100.64.0.0/10", I, G, G},
      {"127.0.0.0/8", I, G, G},
      {"169.254.0.0/16", I, G, G},
      {"172.16.0.0/12", I, G, G},
      {"192.0.0.0/24", I, G, G},
      {"192.0.0.0/29", I, G, I},
      {"192.0.0.8/32", I, I, G},
      {"192.0.0.9/32", G, I, G},
      {"192.0.0.10/32", G, G, I},
      {"192.0.0.170/32", I, I, I},
      {"192.0.0.171/32", I, I, I},
      {"192.0.2.0/24", I, G, G},
      {"192.168.0.0/16", I, G, G},
      {"198.18.0.0/15", I, G, G},
      {"198.51.100.0/24", I, G, G},
      {"203.0.113.0/24", I, G, G},
      {"224.0.0.0/4", I, G, I},
      {"240.0.0.0/4", I, I, none},
      {"255.255.255.255/32", I, I, none},
      {"::1/128", I, I, I},  // ::2 is IPv4-compatible 0.0.0.2
      {"::/128", I, none, I},
      {"::ffff:0:0/96", I, G, G},
      {"64:ff9b:1::/48", I, G, G},
      {"100::/64", I, G, I},
      {"100:0:0:1::/64", I, I, G},
      {"2001::/23", I, G, G},
      {"2001:1::1/128", G, I, G},
      {"2001:1::2/128", G, G, G},
      {"2001:1::3/128", G, G, I},
      {"2001:2::/48", I, I, I},
      {"2001:3::/32", G, I, I},
      {"2001:4:112::/48", G, I, I},
      {"2001:20::/28", G, I, G},
      {"2001:30::/28", G, G, I},
      {"2001:db8::/32", I, G, G},
      {"3fff::/20", I, G, G},
      {"5f00::/16", I, G, G},
      {"fc00::/7", I, G, G},
      {"fe80::/10", I, G, I},
      {"fec0::/10", I, I, I},
      {"ff00::/8", I, I, none},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Block);
    const size_t slash = r.Block.find('/');
    const number net = parse(r.Block.substr(0, slash));
    const int length = std::stoi(r.Block.substr(slash + 1));
    const u128 span = length == net.Bits ? 0 : (u128(1) << (net.Bits - length)) - 1;
    const number first{net.Value, net.Bits}, last{net.Value + span, net.Bits};
    EXPECT_EQ(internal(format(first)), r.Inside == I) << format(first);
    EXPECT_EQ(internal(format(last)), r.Inside == I) << format(last);
    if (r.Below != none) {
      const number below{first.Value - 1, net.Bits};
      EXPECT_EQ(internal(format(below)), r.Below == I) << format(below);
    }
    if (r.Above != none) {
      const number above{last.Value + 1, net.Bits};
      EXPECT_EQ(internal(format(above)), r.Above == I) << format(above);
    }
  }
}

// IPv6 forms that carry an IPv4 address are judged by it as well; the mapped and Teredo blocks
// are refused whole.
TEST(SpecialAddresses, EmbeddedIPv4) {
  struct row {
    std::string Form, Address;
    verdict Want;
  } rows[] = {
      {"mapped, loopback", "::ffff:127.0.0.1", I},
      {"mapped, public", "::ffff:8.8.8.8", I},
      {"compatible, loopback", "::127.0.0.1", I},
      {"compatible, metadata", "::a9fe:a9fe", I},
      {"compatible, public", "::8.8.8.8", G},
      {"translated, loopback", "::ffff:0:7f00:1", I},
      {"translated, shared", "::ffff:0:6440:1", I},
      {"translated, public", "::ffff:0:808:808", G},
      {"NAT64, metadata", "64:ff9b::a9fe:a9fe", I},
      {"NAT64, private", "64:ff9b::10.0.0.1", I},
      {"NAT64, benchmarking", "64:ff9b::c612:1", I},
      {"NAT64, public", "64:ff9b::8.8.8.8", G},
      {"NAT64 local-use, public", "64:ff9b:1::808:808", I},
      {"6to4, metadata", "2002:a9fe:a9fe::1", I},
      {"6to4, private", "2002:c0a8:101::1", I},
      {"6to4, loopback", "2002:7f00:1:ffff:ffff:ffff:ffff:ffff", I},
      {"6to4, public", "2002:808:808::1", G},
      {"Teredo, documentation client", "2001:0:4136:e378:8000:63bf:3fff:fdd2", I},
      {"Teredo, loopback server", "2001:0:7f00:1::", I},
      {"Teredo, public server and client", "2001:0:808:808::f7f7:f7f7", I},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(internal(r.Address), r.Want == I) << r.Form << ": " << r.Address;
  }
}

// Names and literals as they come out of a URL, final dots and odd IPv4 forms included.
TEST(SpecialAddresses, HostNames) {
  struct row {
    std::string Host;
    bool Internal;
  } rows[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"localhost.", true},
      {"LOCALHOST..", true},
      {"api.localhost", true},
      {"api.localhost.", true},
      {"127.0.0.1.", true},
      {"127.0.0.1..", true},
      {"0x7f.1.", true},
      {"0x7f.1", true},
      {"2130706433.", true},
      {"0177.0.0.1", true},
      {"127.1", true},
      {"0", true},
      {"", true},
      {".", true},
      {"fe80::1%eth0", true},
      {"FD00::1", true},
      {"example.com", false},
      {"example.com.", false},
      {"localhost.example.org", false},
      {"notlocalhost", false},
      {"8.8.8.8.", false},
      {"134744072", false},  // 8.8.8.8
      {"1.2.3.4.5", false},  // a name: no resolver reads five parts as an address
      {"2606:4700::1111", false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(detail::isInternalHost(r.Host), r.Internal) << '"' << r.Host << '"';
  }
  sockaddr local{};
  local.sa_family = AF_UNIX;
  EXPECT_TRUE(detail::isInternalAddress(&local));
}

}  // namespace
}  // namespace sarnik::http
