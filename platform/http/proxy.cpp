#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/http/detail.h"
#include "platform/text/text.h"

namespace sarnik::http::detail {
namespace {

std::string getenvOr(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An IP address as 4 or 16 bytes.
struct ipAddress {
  std::array<unsigned char, 16> Bytes{};
  size_t Size = 0;
};

std::optional<ipAddress> parseIP(std::string_view text) {
  std::string s(text);
  ipAddress ip;
  if (inet_pton(AF_INET, s.c_str(), ip.Bytes.data()) == 1) {
    ip.Size = 4;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.Bytes.data()) == 1) {
    ip.Size = 16;
    return ip;
  }
  return std::nullopt;
}

bool prefixEqual(const ipAddress& a, const ipAddress& b, int bits) {
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    unsigned mask = bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFFu;
    if ((a.Bytes[i] & mask) != (b.Bytes[i] & mask)) return false;
  }
  return true;
}

// Splits "host", "host:port", "[v6]" and "[v6]:port"; a bare IPv6 address has no port.
void splitHostPort(std::string_view entry, std::string_view& host, std::string_view& port) {
  host = entry;
  port = {};
  if (!entry.empty() && entry.front() == '[') {
    size_t close = entry.find(']');
    if (close == std::string_view::npos) return;
    host = entry.substr(1, close - 1);
    if (close + 1 < entry.size() && entry[close + 1] == ':') port = entry.substr(close + 2);
    return;
  }
  size_t colon = entry.find(':');
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
  }
}

bool matchEntry(std::string_view entry, std::string_view host, std::string_view port,
                const std::optional<ipAddress>& hostIP) {
  if (entry == "*") return true;
  if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
    auto net = parseIP(entry.substr(0, slash));
    const std::optional<uint64_t> bits = text::parseUint64(entry.substr(slash + 1));
    if (!net || !hostIP || hostIP->Size != net->Size || !bits || *bits > net->Size * 8) return false;
    return prefixEqual(*hostIP, *net, static_cast<int>(*bits));
  }
  std::string_view entryHost, entryPort;
  splitHostPort(entry, entryHost, entryPort);
  bool portOK = entryPort.empty() || entryPort == port;
  if (auto ip = parseIP(entryHost)) {
    return portOK && hostIP && hostIP->Size == ip->Size &&
           std::memcmp(hostIP->Bytes.data(), ip->Bytes.data(), ip->Size) == 0;
  }
  // "example.com" names the domain and its subdomains, ".example.com" and "*.example.com"
  // only the subdomains.
  if (entryHost.starts_with("*.")) entryHost.remove_prefix(1);
  if (entryHost.empty()) return false;
  bool matchesItself = entryHost.front() != '.';
  std::string suffix = matchesItself ? "." + std::string(entryHost) : std::string(entryHost);
  bool nameOK = host.ends_with(suffix) || (matchesItself && host == entryHost);
  return nameOK && portOK;
}

std::string withScheme(const std::string& proxy) {
  if (proxy.find("://") != std::string::npos) return proxy;
  return "http://" + proxy;
}

std::mutex envMutex;
std::shared_ptr<const environment>& cachedEnvironment() {
  static auto* env = new std::shared_ptr<const environment>();  // never destroyed: threads may outlive main
  return *env;
}

}  // namespace

environment readEnvironment() {
  environment env;
  env.HTTPProxy = getenvOr("HTTP_PROXY");
  env.HTTPProxyUpper = !env.HTTPProxy.empty();
  if (env.HTTPProxy.empty()) env.HTTPProxy = getenvOr("http_proxy");
  env.HTTPSProxy = getenvOr("HTTPS_PROXY");
  if (env.HTTPSProxy.empty()) env.HTTPSProxy = getenvOr("https_proxy");
  env.NoProxy = getenvOr("NO_PROXY");
  if (env.NoProxy.empty()) env.NoProxy = getenvOr("no_proxy");
  env.CGI = std::getenv("REQUEST_METHOD") != nullptr;
  env.CertFile = getenvOr("SSL_CERT_FILE");
  env.CertDir = getenvOr("SSL_CERT_DIR");
  return env;
}

std::shared_ptr<const environment> processEnvironment() {
  std::lock_guard lock(envMutex);
  auto& env = cachedEnvironment();
  if (!env) env = std::make_shared<const environment>(readEnvironment());
  return env;
}

void resetEnvironmentForTesting() {
  std::lock_guard lock(envMutex);
  cachedEnvironment().reset();
}

bool isLoopback(std::string_view host) {
  if (text::asciiLower(host) == "localhost") return true;
  auto ip = parseIP(host);
  if (!ip) return false;
  if (ip->Size == 4) return ip->Bytes[0] == 127;
  static const unsigned char v6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char v4Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(ip->Bytes.data(), v6Loopback, 16) == 0) return true;
  return std::memcmp(ip->Bytes.data(), v4Mapped, 12) == 0 && ip->Bytes[12] == 127;
}

bool noProxyMatches(std::string_view list, std::string_view host, std::string_view port) {
  std::string h = text::asciiLower(host);
  auto hostIP = parseIP(h);
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string entry = text::asciiLower(trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (!entry.empty() && matchEntry(entry, h, port, hostIP)) return true;
  }
  return false;
}

Result<std::string> proxyFor(const environment& env, std::string_view scheme, std::string_view host,
                             std::string_view port) {
  const std::string& proxy = scheme == "https" ? env.HTTPSProxy : env.HTTPProxy;
  if (proxy.empty() || isLoopback(host) || noProxyMatches(env.NoProxy, host, port)) {
    return std::string();
  }
  // A CGI program receives a request's "Proxy:" header as HTTP_PROXY, so under CGI that
  // variable may be the caller's choice rather than the administrator's.
  if (scheme == "http" && env.CGI && env.HTTPProxyUpper) {
    return Error::make("refusing to use HTTP_PROXY while REQUEST_METHOD is set (a CGI request may have set it)");
  }
  return withScheme(proxy);
}

}  // namespace sarnik::http::detail
