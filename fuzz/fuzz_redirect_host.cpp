// Holds the redirect filter against a reference written another way: addresses as 32- and
// 128-bit numbers tested against masks, and IPv4 literals read by a hand-written reader of the
// forms inet_aton takes. Input of 4 or 16 bytes is also an address in binary, judged as a
// connected peer and as the text (with and without a final dot) a URL would carry; input of 6 or
// 18 bytes is an address near the start of a block; any input is judged as a host name.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/detail.h"

namespace {

using namespace sarnik;

__extension__ typedef unsigned __int128 u128;

void require(bool ok, const char* what, std::string_view input) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_redirect_host: %s: \"%.*s\"\n", what, static_cast<int>(input.size()), input.data());
    std::abort();
  }
}

bool inV4(uint32_t a, uint32_t net, int length) { return (a >> (32 - length)) == (net >> (32 - length)); }

bool referenceV4(uint32_t a) {
  if (a == 0xC0000009 || a == 0xC000000A) return false;  // 192.0.0.9, 192.0.0.10: anycast
  return inV4(a, 0x00000000, 8) || inV4(a, 0x0A000000, 8) || inV4(a, 0x64400000, 10) ||
         inV4(a, 0x7F000000, 8) || inV4(a, 0xA9FE0000, 16) || inV4(a, 0xAC100000, 12) ||
         inV4(a, 0xC0000000, 24) || inV4(a, 0xC0000200, 24) || inV4(a, 0xC0A80000, 16) ||
         inV4(a, 0xC6120000, 15) || inV4(a, 0xC6336400, 24) || inV4(a, 0xCB007100, 24) ||
         a >= 0xE0000000;  // multicast, reserved, limited broadcast
}

u128 v6(uint64_t high, uint64_t low) { return u128(high) << 64 | low; }

bool inV6(u128 a, u128 net, int length) { return (a >> (128 - length)) == (net >> (128 - length)); }

bool referenceV6(u128 a) {
  const auto low32 = static_cast<uint32_t>(a);
  const auto top96 = a >> 32;
  // IPv4 carried inside: compatible, mapped, translated, NAT64, 6to4, Teredo.
  if ((top96 == 0 || top96 == 0xFFFF || top96 == 0xFFFF0000 || top96 == (u128(0x0064FF9B) << 64)) &&
      referenceV4(low32)) {
    return true;
  }
  if ((a >> 112) == 0x2002 && referenceV4(static_cast<uint32_t>(a >> 80))) return true;
  if ((a >> 96) == 0x20010000 && (referenceV4(static_cast<uint32_t>(a >> 64)) || referenceV4(~low32))) return true;
  // Globally reachable blocks inside 2001::/23.
  const u128 pcp = v6(0x2001000100000000, 1);
  if (a == pcp || a == pcp + 1 || a == pcp + 2) return false;
  if (inV6(a, v6(0x2001000300000000, 0), 32) || inV6(a, v6(0x2001000401120000, 0), 48) ||
      inV6(a, v6(0x2001002000000000, 0), 28) || inV6(a, v6(0x2001003000000000, 0), 28)) {
    return false;
  }
  return a <= 1 || inV6(a, v6(0, 0xFFFF00000000), 96) || inV6(a, v6(0x0064FF9B00010000, 0), 48) ||
         inV6(a, v6(0x0100000000000000, 0), 63) ||  // discard-only and dummy, side by side
         inV6(a, v6(0x2001000000000000, 0), 23) || inV6(a, v6(0x20010DB800000000, 0), 32) ||
         inV6(a, v6(0x3FFF000000000000, 0), 20) || inV6(a, v6(0x5F00000000000000, 0), 16) ||
         inV6(a, v6(0xFC00000000000000, 0), 7) || inV6(a, v6(0xFE80000000000000, 0), 9);  // link- and site-local
}

// Multicast is everything from ff00:: up; fe80::/9 above covers fe80::/10 and fec0::/10.
bool referenceV6Full(u128 a) { return (a >> 120) == 0xFF || referenceV6(a); }

// inet_aton's forms: one to four parts split by dots, each decimal, octal after a leading 0 or
// hexadecimal after 0x; every part but the last one byte, the last filling what is left; white
// space or the end after the last part.
std::optional<uint32_t> readIPv4(std::string_view s) {
  uint64_t parts[4] = {};
  size_t count = 0;
  size_t i = 0;
  for (;;) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
    unsigned base = 10;
    if (s[i] == '0') {
      base = 8;
      ++i;
      if (i < s.size() && (s[i] == 'x' || s[i] == 'X')) {
        base = 16;
        ++i;
        const bool hexDigit = i < s.size() && std::strchr("0123456789abcdefABCDEF", s[i]) != nullptr && s[i] != '\0';
        if (!hexDigit) return std::nullopt;  // "0x" alone: the x is left over
      }
    }
    uint64_t value = 0;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      unsigned d = 0;
      if (c >= '0' && c <= '9') {
        d = static_cast<unsigned>(c - '0');
      } else if (base == 16 && c >= 'a' && c <= 'f') {
        d = static_cast<unsigned>(c - 'a' + 10);
      } else if (base == 16 && c >= 'A' && c <= 'F') {
        d = static_cast<unsigned>(c - 'A' + 10);
      } else {
        break;
      }
      if (d >= base) break;
      value = value * base + d;
      if (value > 0xFFFFFFFFu) value = uint64_t{1} << 33;  // stays too large
    }
    if (count == 4) return std::nullopt;
    parts[count++] = value;
    if (i < s.size() && s[i] == '.') {
      if (count == 4 || value > 0xFF) return std::nullopt;
      ++i;
      continue;
    }
    break;
  }
  if (i < s.size() && std::strchr(" \t\n\v\f\r", s[i]) == nullptr) return std::nullopt;
  if (parts[count - 1] > (0xFFFFFFFFu >> (8 * (count - 1)))) return std::nullopt;
  uint32_t a = 0;
  for (size_t k = 0; k + 1 < count; ++k) a |= static_cast<uint32_t>(parts[k]) << (24 - 8 * k);
  return a | static_cast<uint32_t>(parts[count - 1]);
}

bool referenceHost(std::string_view host) {
  std::string h;
  for (char c : host) h += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  const size_t end = h.find_last_not_of('.');
  h.resize(end == std::string::npos ? 0 : end + 1);
  if (h.empty() || h == "localhost") return true;
  if (h.size() >= 10 && h.compare(h.size() - 10, 10, ".localhost") == 0) return true;
  if (h.find(':') != std::string::npos) {
    unsigned char b[16];
    if (inet_pton(AF_INET6, h.substr(0, h.find('%')).c_str(), b) != 1) return false;
    u128 a = 0;
    for (unsigned char x : b) a = a << 8 | x;
    return referenceV6Full(a);
  }
  const std::optional<uint32_t> v4 = readIPv4(h);
  return v4 && referenceV4(*v4);
}

void checkBinary(const uint8_t* data, size_t size) {
  sockaddr_storage peer{};
  bool want = false;
  char text[INET6_ADDRSTRLEN] = {};
  if (size == 4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&peer);
    in->sin_family = AF_INET;
    std::memcpy(&in->sin_addr, data, 4);
    want = referenceV4(uint32_t{data[0]} << 24 | uint32_t{data[1]} << 16 | uint32_t{data[2]} << 8 | data[3]);
    inet_ntop(AF_INET, data, text, sizeof text);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&peer);
    in6->sin6_family = AF_INET6;
    std::memcpy(&in6->sin6_addr, data, 16);
    u128 a = 0;
    for (size_t i = 0; i < 16; ++i) a = a << 8 | data[i];
    want = referenceV6Full(a);
    inet_ntop(AF_INET6, data, text, sizeof text);
  }
  require(http::detail::isInternalAddress(reinterpret_cast<sockaddr*>(&peer)) == want, "peer", text);
  require(http::detail::isInternalHost(text) == want, "address text", text);
  require(http::detail::isInternalHost(std::string(text) + ".") == want, "address text with a final dot", text);
}

// Where the reference's blocks start. Random bytes seldom fall into a short block, and the
// table's prefixes are data the fuzzer cannot see compared, so inputs of 6 and 18 bytes are
// built around these: the first byte picks one (and, with its top bit, steps one below the
// result), the second how many of its leading bits to keep; the remaining 4 or 16 bytes fill
// the rest.
constexpr uint32_t landmarksV4[] = {
    0x00000000, 0x0A000000, 0x64400000, 0x7F000000, 0xA9FE0000, 0xAC100000, 0xC0000000,
    0xC0000008, 0xC0000009, 0xC000000A, 0xC00000AA, 0xC0000200, 0xC0A80000, 0xC6120000,
    0xC6336400, 0xCB007100, 0xE0000000, 0xF0000000, 0xFFFFFFFF,
};
const u128 landmarksV6[] = {
    v6(0, 0),
    v6(0, 1),
    v6(0, 0xFFFF00000000),
    v6(0, 0xFFFF000000000000),
    v6(0x0064FF9B00000000, 0),
    v6(0x0064FF9B00010000, 0),
    v6(0x0100000000000000, 0),
    v6(0x0100000000000001, 0),
    v6(0x2001000000000000, 0),
    v6(0x2001000100000000, 1),
    v6(0x2001000100000000, 3),
    v6(0x2001000200000000, 0),
    v6(0x2001000300000000, 0),
    v6(0x2001000401120000, 0),
    v6(0x2001002000000000, 0),
    v6(0x2001003000000000, 0),
    v6(0x20010DB800000000, 0),
    v6(0x2002000000000000, 0),
    v6(0x3FFF000000000000, 0),
    v6(0x5F00000000000000, 0),
    v6(0xFC00000000000000, 0),
    v6(0xFE80000000000000, 0),
    v6(0xFEC0000000000000, 0),
    v6(0xFF00000000000000, 0),
};

void checkNearLandmark(const uint8_t* data, size_t size) {
  const bool below = (data[0] & 0x80) != 0;
  const unsigned keep = data[1];
  uint8_t address[16];
  if (size == 6) {
    uint32_t fill = uint32_t{data[2]} << 24 | uint32_t{data[3]} << 16 | uint32_t{data[4]} << 8 | data[5];
    const uint32_t base = landmarksV4[(data[0] & 0x7F) % std::size(landmarksV4)];
    const uint32_t low = keep >= 32 ? 0 : 0xFFFFFFFFu >> keep;
    uint32_t a = (base & ~low) | (fill & low);
    if (below) --a;
    for (int i = 3; i >= 0; --i, a >>= 8) address[i] = static_cast<uint8_t>(a);
    checkBinary(address, 4);
  } else {
    u128 fill = 0;
    for (size_t i = 2; i < 18; ++i) fill = fill << 8 | data[i];
    const u128 base = landmarksV6[(data[0] & 0x7F) % std::size(landmarksV6)];
    const u128 low = keep >= 128 ? 0 : ~u128(0) >> keep;
    u128 a = (base & ~low) | (fill & low);
    if (below) --a;
    for (int i = 15; i >= 0; --i, a >>= 8) address[i] = static_cast<uint8_t>(a);
    checkBinary(address, 16);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 4 || size == 16) checkBinary(data, size);
  if (size == 6 || size == 18) checkNearLandmark(data, size);
  // Host text ends at a NUL, as it does for the C calls that read it.
  std::string_view host(reinterpret_cast<const char*>(data), size);
  host = host.substr(0, host.find('\0'));
  require(http::detail::isInternalHost(host) == referenceHost(host), "host", host);
  return 0;
}
