#pragma once
// Internals of the HTTP client shared by its source files and its tests. Not for callers.
//
//   auto env = detail::processEnvironment();               // read once, then cached
//   Result<std::string> proxy = detail::proxyFor(*env, "https", "api.example.org", "443");
//   std::string_view phrase = detail::reasonPhrase(429);   // "Too Many Requests"

#include <curl/curl.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace sarnik::http::detail {

// What the client takes from the process environment.
struct environment {
  std::string HTTPProxy;         // HTTP_PROXY, else http_proxy
  bool HTTPProxyUpper = false;   // HTTPProxy came from HTTP_PROXY
  std::string HTTPSProxy;        // HTTPS_PROXY, else https_proxy
  std::string NoProxy;           // NO_PROXY, else no_proxy
  bool CGI = false;              // REQUEST_METHOD is set
  std::string CertFile;          // SSL_CERT_FILE
  std::string CertDir;           // SSL_CERT_DIR
};

// The variables as they are now.
environment readEnvironment();
// The variables as read at the first request of the process.
std::shared_ptr<const environment> processEnvironment();
// Forget the cached reading so that the next request reads the variables again (tests).
void resetEnvironmentForTesting();

// The proxy URL for a request ("" means direct), or the error that refuses the request.
// host is lower case without brackets; port is the explicit or the scheme's default port.
Result<std::string> proxyFor(const environment& env, std::string_view scheme, std::string_view host,
                             std::string_view port);
// Whether a NO_PROXY list names the host (and port).
bool noProxyMatches(std::string_view list, std::string_view host, std::string_view port);
// localhost, 127.0.0.0/8, ::1 and IPv4-mapped loopback.
bool isLoopback(std::string_view host);
// Where a redirect of a request with PublicRedirectsOnly may not lead: "localhost" and names
// under it, and every address that the IANA special-purpose registries mark as not globally
// reachable (loopback, private, shared, link-local, documentation, benchmarking, unspecified,
// reserved and the like), multicast, and IPv6 forms that carry such an IPv4 address (mapped,
// compatible, translated, NAT64, 6to4, Teredo). A host is classified without its final dots, and
// IPv4 literals count in every form a resolver takes ("127.1", "0x7f.1", "2130706433").
bool isInternalHost(std::string_view host);
bool isInternalAddress(const sockaddr* address);

// The standard reason phrase of a status code; empty for codes without one.
std::string_view reasonPhrase(int code);

// A process-wide pool of easy handles: each request checks one out for its whole exchange, so
// no handle is used by two threads at once, and each handle keeps its own connection cache.
CURL* checkOutHandle();
void returnHandle(CURL* handle);
// Closes every idle handle with its cached connections (tests, before a server stops).
void dropIdleHandlesForTesting();

// Where TLS peers are checked against: SSL_CERT_FILE and SSL_CERT_DIR when either is set,
// otherwise the first usable bundle among the usual distribution locations.
struct trustedRoots {
  std::string File;  // a PEM bundle, or empty
  std::string Dir;   // a hashed certificate directory, or empty
};
// An error naming every place tried when nothing usable is found.
Result<trustedRoots> findTrustedRoots(const environment& env);
// Sets the roots for the server and for an HTTPS proxy, and nothing else.
void useTrustedRoots(CURL* handle, const trustedRoots& roots);
// The bundle locations tried when neither variable is set, in order (replaceable by tests).
std::vector<std::string> rootBundleCandidates();
void setRootBundleCandidatesForTesting(std::vector<std::string> paths);

// Host-to-address entries ("name:port:127.0.0.1") added to every request (tests).
void setResolveEntriesForTesting(std::vector<std::string> entries);
std::vector<std::string> resolveEntries();

}  // namespace sarnik::http::detail
