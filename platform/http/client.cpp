#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>

#include "platform/http/detail.h"
#include "platform/http/http.h"
#include "platform/text/text.h"

namespace sarnik::http {
namespace {

using steadyClock = std::chrono::steady_clock;

constexpr int maxRedirects = 10;
constexpr long connectTimeoutMs = 30'000;
constexpr long idleConnectionSeconds = 90;
constexpr long connectionsPerHandle = 2;
// The most reserved up front for a body whose length is not announced (or is that of its
// encoded form): address space only (a block this large is mapped, not taken from the heap), the
// pages come as the body fills them. It covers the largest limit in use, a 64 MiB release, so
// that such a body is never copied into a larger buffer while the old one is still held.
constexpr unsigned long long unannouncedReserve = 128ULL << 20;

using text::asciiLower;
using text::equalsIgnoreCase;

// "Get", "Post": the word that starts every transport error.
std::string methodWord(std::string_view method) {
  std::string out = asciiLower(method.empty() ? std::string_view("GET") : method);
  out[0] = text::asciiToUpper(out[0]);
  return out;
}

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

struct urlHandle {
  CURLU* U = curl_url();
  urlHandle() = default;
  urlHandle(const urlHandle&) = delete;
  urlHandle& operator=(const urlHandle&) = delete;
  ~urlHandle() { curl_url_cleanup(U); }
  std::string get(CURLUPart part, unsigned flags = 0) const {
    char* s = nullptr;
    if (curl_url_get(U, part, &s, flags) != CURLUE_OK || s == nullptr) return {};
    std::string out(s);
    curl_free(s);
    return out;
  }
};

struct slistHandle {
  curl_slist* L = nullptr;
  slistHandle() = default;
  slistHandle(const slistHandle&) = delete;
  slistHandle& operator=(const slistHandle&) = delete;
  ~slistHandle() { curl_slist_free_all(L); }
  void add(const std::string& line) { L = curl_slist_append(L, line.c_str()); }
};

// Where one hop of the exchange goes.
struct target {
  std::string URL;
  std::string Scheme;  // lower case
  std::string Host;    // lower case, without brackets
  std::string Port;    // explicit, else the scheme's default
};

target describe(const urlHandle& u) {
  target t;
  t.URL = u.get(CURLUPART_URL);
  t.Scheme = asciiLower(u.get(CURLUPART_SCHEME));
  t.Host = asciiLower(u.get(CURLUPART_HOST));
  if (t.Host.size() >= 2 && t.Host.front() == '[') t.Host = t.Host.substr(1, t.Host.size() - 2);
  t.Port = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return t;
}

// The scheme a URL starts with ("name:" made of scheme characters), or empty.
std::string leadingScheme(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos) return {};
  if (!text::isASCIIAlpha(url[0])) return {};
  for (char c : url.substr(1, colon - 1)) {
    bool ok = text::isASCIIAlpha(c) || text::isASCIIDigit(c) || c == '+' || c == '-' || c == '.';
    if (!ok) return {};
  }
  return asciiLower(url.substr(0, colon));
}

std::string parserMessage(CURLUcode rc) {
  std::string msg = curl_url_strerror(rc);
  if (!msg.empty()) msg[0] = text::asciiToLower(msg[0]);
  return msg;
}

Error unsupportedScheme(const std::string& op, std::string_view url, std::string_view scheme) {
  return Error::make(op + " " + quoted(url) + ": unsupported protocol scheme " + quoted(scheme));
}

Error refused(std::string text, std::string reason) {
  return Error::withCause(std::move(text), Error::of<requestRefused>(std::move(reason)));
}

Result<target> parseTarget(const std::string& url, const std::string& op) {
  std::string scheme = leadingScheme(url);
  if (scheme != "http" && scheme != "https") {
    return refused(unsupportedScheme(op, url, scheme).text(), "unsupported protocol scheme " + quoted(scheme));
  }
  urlHandle u;
  if (CURLUcode rc = curl_url_set(u.U, CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS); rc != CURLUE_OK) {
    return refused("parse " + quoted(url) + ": " + parserMessage(rc), "URL does not parse: " + parserMessage(rc));
  }
  return describe(u);
}

// CR or LF would end the header line early and let the rest pose as headers of its own; NUL
// would cut it.
bool breaksHeaderLine(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

Error checkHeaders(const std::vector<header>& headers, const std::string& op, const std::string& url) {
  for (const auto& h : headers) {
    if (breaksHeaderLine(h.Name)) {
      return refused(op + " " + quoted(url) + ": invalid header name", "invalid header name");
    }
    if (breaksHeaderLine(h.Value)) {
      std::string reason = "value of header " + quoted(h.Name) + " holds CR, LF or NUL";
      return refused(op + " " + quoted(url) + ": " + reason, reason);
    }
  }
  return Error();
}

// The Location of a redirect, resolved against the URL that answered with it.
Result<target> resolveLocation(const target& from, const std::string& location, const std::string& op) {
  urlHandle u;
  curl_url_set(u.U, CURLUPART_URL, from.URL.c_str(), CURLU_PATH_AS_IS);
  if (CURLUcode rc = curl_url_set(u.U, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return Error::make(op + " " + quoted(from.URL) + ": bad Location header " + quoted(location) + ": " +
                       parserMessage(rc));
  }
  target t = describe(u);
  if (t.Scheme != "http" && t.Scheme != "https") return unsupportedScheme(op, t.URL, t.Scheme);
  return t;
}

// The previous URL without credentials and fragment; none from https to http, where it would
// reveal a secure page's address over plain text. Another host gets it without its query too,
// which can carry an API key or a contact address.
std::string refererFor(const target& from, const target& to) {
  if (from.Scheme == "https" && to.Scheme == "http") return {};
  urlHandle u;
  if (curl_url_set(u.U, CURLUPART_URL, from.URL.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) return {};
  curl_url_set(u.U, CURLUPART_USER, nullptr, 0);
  curl_url_set(u.U, CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u.U, CURLUPART_FRAGMENT, nullptr, 0);
  if (from.Host != to.Host) curl_url_set(u.U, CURLUPART_QUERY, nullptr, 0);
  return u.get(CURLUPART_URL);
}

// Why a redirect of a request with PublicRedirectsOnly is not followed, or empty.
std::string publicRedirectRefusal(const target& to) {
  if (to.Scheme != "https") return "redirect refused: not https";
  if (detail::isInternalHost(to.Host)) return "redirect refused: internal address";
  return {};
}

bool isCredentialHeader(std::string_view name) {
  for (std::string_view c : {"Authorization", "Cookie", "Cookie2", "WWW-Authenticate", "Proxy-Authorization",
                             "Proxy-Authenticate"}) {
    if (equalsIgnoreCase(name, c)) return true;
  }
  return false;
}

bool isDomainOrSubdomain(std::string_view sub, std::string_view parent) {
  if (sub == parent) return true;
  return sub.size() > parent.size() && sub.ends_with(parent) && sub[sub.size() - parent.size() - 1] == '.';
}

// Whether a redirect from `from` to `to` ends the credentials' journey: they go only to the first
// host and its subdomains, and never over plain http once the exchange was on https, where they
// would travel in the clear.
bool redirectDropsCredentials(const target& first, const target& from, const target& to) {
  if (!isDomainOrSubdomain(to.Host, first.Host)) return true;
  return from.Scheme == "https" && to.Scheme == "http";
}

bool hasHeader(const std::vector<header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (equalsIgnoreCase(h.Name, name)) return true;
  }
  return false;
}

// A later header replaces the value of an earlier one with the same name.
std::vector<header> mergedHeaders(const std::vector<header>& given) {
  std::vector<header> out;
  for (const auto& h : given) {
    bool replaced = false;
    for (auto& o : out) {
      if (equalsIgnoreCase(o.Name, h.Name)) {
        o.Value = h.Value;
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(h);
  }
  return out;
}

// What the callbacks collect during one hop.
struct hopState {
  size_t Limit = 0;
  int Status = 0;
  std::string StatusText;
  std::vector<header> Headers;
  bool HeadersDone = false;  // the final (non-1xx) header block has ended
  std::string Body;
  bool Overflow = false;  // the body went past Limit and the transfer was stopped
  int OnlyStatus = 0;     // non-zero: the body of any other status is not read
  bool OnlySuccess = false;  // the body of a status outside 200..299 is not read
  bool Unread = false;    // a body was left unread for its status and the transfer stopped
  bool OutOfMemory = false;  // keeping the body failed for want of memory

  bool bodyWanted() const {
    return (OnlyStatus == 0 || Status == OnlyStatus) && (!OnlySuccess || (Status >= 200 && Status <= 299));
  }
};

std::string_view stripLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

void takeStatusLine(hopState& st, std::string_view line) {
  size_t space = line.find(' ');
  std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  // The status code: up to three digits.
  const size_t digits = std::min({rest.find_first_not_of("0123456789"), rest.size(), size_t{3}});
  const int code = static_cast<int>(text::parseUint64(rest.substr(0, digits)).value_or(0));
  std::string_view reason = rest.substr(digits);
  while (!reason.empty() && reason.front() == ' ') reason.remove_prefix(1);
  // HTTP/2 has no reason phrase; the registered one stands in for it.
  if (reason.empty()) reason = detail::reasonPhrase(code);
  st.Status = code;
  st.StatusText = std::string(rest.substr(0, digits));
  if (!reason.empty()) st.StatusText += " " + std::string(reason);
  st.Headers.clear();
  st.HeadersDone = false;
}

size_t takeHeaderLine(hopState& st, char* data, size_t size, size_t count) {
  std::string_view line = stripLineEnd(std::string_view(data, size * count));
  if (line.starts_with("HTTP/")) {
    takeStatusLine(st, line);
  } else if (line.empty()) {
    if (st.Status >= 200 && !st.HeadersDone) {
      st.HeadersDone = true;
      // Decided now, not at the body's first byte, which a slow server may hold back.
      if (!st.bodyWanted()) {
        st.Unread = true;
        return 0;
      }
    }
  } else if (!st.HeadersDone) {  // trailers after the body are not kept
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      st.Headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
  }
  return size * count;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& st = *static_cast<hopState*>(user);
  // No exception may cross curl's C frames; a header that finds no memory ends the transfer.
  try {
    return takeHeaderLine(st, data, size, count);
  } catch (const std::bad_alloc&) {
    st.OutOfMemory = true;
    return 0;
  }
}

// Keeps at most Limit bytes; past that the transfer is stopped at once, so that an endless or
// highly compressed answer costs no more than the limit.
size_t keepBody(hopState& st, char* data, size_t n) {
  if (st.Body.empty()) {
    // One allocation for the whole body instead of a string that doubles its way up, copying
    // and touching fresh pages at every step: the announced length when it is the body's own,
    // else room up to the limit (capped), whose pages cost nothing until they are written.
    unsigned long long room = std::min<unsigned long long>(st.Limit, unannouncedReserve);
    if (!hasHeader(st.Headers, "Content-Encoding")) {
      for (const auto& hd : st.Headers) {
        if (!equalsIgnoreCase(hd.Name, "Content-Length")) continue;
        const uint64_t announced = text::parseUint64Saturating(text::trimSpace(hd.Value)).value_or(0);
        room = std::min<unsigned long long>(announced, st.Limit);
        break;
      }
    }
    st.Body.reserve(static_cast<size_t>(room));
  }
  size_t room = st.Limit - st.Body.size();
  // Past the first reservation, one step to the limit: a string that doubled its way up would
  // hold its old and new buffers at once, near 2.5 times the limit at the last step.
  if (n > st.Body.capacity() - st.Body.size()) st.Body.reserve(st.Limit);
  if (n <= room) {
    st.Body.append(data, n);
    return n;
  }
  st.Body.append(data, room);
  st.Overflow = true;
  return 0;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& st = *static_cast<hopState*>(user);
  if (!st.bodyWanted()) {
    st.Unread = true;
    return 0;
  }
  // No exception may cross curl's C frames; a body that finds no memory ends the transfer.
  try {
    return keepBody(st, data, size * count);
  } catch (const std::bad_alloc&) {
    st.OutOfMemory = true;
    return 0;
  }
}

const std::string& defaultUserAgent() {
  static const std::string line = std::string("User-Agent: libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
  return line;
}

// libcurl's connect limit covers the TCP connection and the TLS handshake together. The handshake
// has a limit of its own, so that a server that accepts connections and never completes the
// handshake costs seconds, not the whole connect limit or a long request's overall limit. Curl
// reports each socket it opens for the hop; its progress callback, which it calls about once a
// second also while connecting, starts the clock once one of them is connected and stops
// watching once the request is ready to go out (at once on a reused connection).
struct handshakeWatch {
  CURL* Handle = nullptr;
  std::chrono::milliseconds Limit{};
  std::vector<curl_socket_t> Sockets;
  std::optional<steadyClock::time_point> ConnectedAt;
  bool Expired = false;
};

int noteSocket(void* user, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) static_cast<handshakeWatch*>(user)->Sockets.push_back(fd);
  return CURL_SOCKOPT_OK;
}

bool socketConnected(curl_socket_t fd) {
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0;
}

int watchHandshake(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& w = *static_cast<handshakeWatch*>(user);
  curl_off_t ready = 0;
  curl_easy_getinfo(w.Handle, CURLINFO_PRETRANSFER_TIME_T, &ready);
  if (ready > 0) return 0;
  const auto now = steadyClock::now();
  if (!w.ConnectedAt) {
    if (std::none_of(w.Sockets.begin(), w.Sockets.end(), socketConnected)) return 0;
    w.ConnectedAt = now;
  }
  if (now - *w.ConnectedAt < w.Limit) return 0;
  w.Expired = true;
  return 1;  // curl ends the transfer with CURLE_ABORTED_BY_CALLBACK
}

void watchHandshakeOf(CURL* h, handshakeWatch& watch) {
  watch.Handle = h;
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, noteSocket);
  curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &watch);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, watchHandshake);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
}

struct hopRequest {
  const target* To = nullptr;
  const std::string* Method = nullptr;
  const std::optional<std::string>* Body = nullptr;
  const std::vector<header>* Headers = nullptr;
  bool DropCredentials = false;
  std::string Referer;
  bool PublicAddressesOnly = false;  // a redirect of a PublicRedirectsOnly request
};

// Refuses, at connect time, every internal address of a name; curl then tries the name's next
// address and fails when none is left.
struct addressGuard {
  bool Refused = false;
};

curl_socket_t openPublicSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  if (purpose == CURLSOCKTYPE_IPCXN && detail::isInternalAddress(&address->addr)) {
    static_cast<addressGuard*>(user)->Refused = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

Error awaitingHeadersTimeout(const std::string& op, const std::string& url) {
  return Error::wrap(op + " " + quoted(url),
                     Error::of<transportFailure>("request canceled (client time limit exceeded while awaiting headers)",
                                                 true));
}

// The hop's header lines: the caller's, less what the hop drops, and blanks that keep curl's own
// defaults from reaching the server.
void addHopHeaders(const hopRequest& hop, slistHandle& headers) {
  for (const auto& hd : *hop.Headers) {
    if (hop.DropCredentials && isCredentialHeader(hd.Name)) continue;
    if (!hop.Referer.empty() && equalsIgnoreCase(hd.Name, "Referer")) continue;
    // "Name;" is how curl is told to send a header with an empty value.
    headers.add(hd.Value.empty() ? hd.Name + ";" : hd.Name + ": " + hd.Value);
  }
  if (!hop.Referer.empty()) headers.add("Referer: " + hop.Referer);
  // Curl's own defaults would otherwise reach the server: "Accept: */*", a form Content-Type
  // for bodies, and "Expect: 100-continue" (which costs a round trip) for larger ones.
  if (!hasHeader(*hop.Headers, "Accept")) headers.add("Accept:");
  if (!hasHeader(*hop.Headers, "Content-Type")) headers.add("Content-Type:");
  headers.add("Expect:");
  // A request without an agent of its own names the client library and its version, as
  // public APIs expect some identification.
  if (!hasHeader(*hop.Headers, "User-Agent")) headers.add(defaultUserAgent());
}

// Resets the handle and sets where the hop goes, within which time, through which proxy and
// trusting which roots.
Error setConnectionOptions(CURL* h, const target& to, const std::string& proxy, std::chrono::milliseconds remaining,
                           const detail::environment& env, const std::string& op) {
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_URL, to.URL.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::min<long>(connectTimeoutMs, remaining.count()));
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, connectionsPerHandle);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, idleConnectionSeconds);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  // Set even when empty, so that curl never consults the environment on its own.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (to.Scheme == "https" || leadingScheme(proxy) == "https") {
    Result<detail::trustedRoots> roots = detail::findTrustedRoots(env);
    if (!roots) return Error::wrap(op + " " + quoted(to.URL), roots.error());
    detail::useTrustedRoots(h, *roots);
  }
  return {};
}

void setMethod(CURL* h, const std::string& method, const std::optional<std::string>& body) {
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && !body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // Methods that carry a body announce its length, zero included; never chunked.
    if (body || method == "POST" || method == "PUT" || method == "PATCH") {
      static const char empty[] = "";
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body ? body->data() : empty);
    }
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

// The error of a transfer that curl ended with rc: the handshake limit, a refused redirect, the
// time limit before or after the headers, or curl's own words, with the status once it came.
Error transferFailure(CURLcode rc, const hopState& st, const handshakeWatch& watch, const addressGuard& guard,
                      const char* errorText, const target& to, const std::string& op,
                      steadyClock::time_point deadline) {
  if (rc == CURLE_ABORTED_BY_CALLBACK && watch.Expired) {
    return Error::wrap(op + " " + quoted(to.URL), Error::of<transportFailure>("TLS handshake timeout", true));
  }
  if (guard.Refused && !st.HeadersDone) {
    const std::string prefix = op + " " + quoted(to.URL) + ": redirect refused: ";
    return Error::make(prefix + to.Host + " resolves to internal addresses only",
                       prefix + text::printable(to.Host) + " resolves to internal addresses only");
  }
  std::string cause = errorText[0] != '\0' ? std::string(errorText) : std::string(curl_easy_strerror(rc));
  if (st.OutOfMemory) cause = "out of memory";
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    if (st.HeadersDone) {
      cause = "time limit exceeded (client time limit or cancellation while reading body)";
    } else if (steadyClock::now() + std::chrono::milliseconds(20) >= deadline) {
      return awaitingHeadersTimeout(op, to.URL);
    }
  }
  if (st.HeadersDone) {
    return Error::wrap(op + " " + quoted(to.URL), Error::of<bodyReadFailure>(std::move(cause), st.Status, st.StatusText));
  }
  const bool noAnswer = rc == CURLE_COULDNT_CONNECT || rc == CURLE_OPERATION_TIMEDOUT;
  return Error::wrap(op + " " + quoted(to.URL), Error::of<transportFailure>(std::move(cause), noAnswer));
}

// One request and its answer, without following a redirect.
Result<hopState> performHop(CURL* h, const hopRequest& hop, const request& req, const detail::environment& env,
                            const std::string& op, steadyClock::time_point deadline) {
  const target& to = *hop.To;
  auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steadyClock::now());
  if (remaining.count() <= 0) return awaitingHeadersTimeout(op, to.URL);
  Result<std::string> proxy = detail::proxyFor(env, to.Scheme, to.Host, to.Port);
  if (!proxy) return Error::wrap(op + " " + quoted(to.URL), proxy.error());

  hopState st;
  st.Limit = req.MaxBodyBytes;
  st.OnlyStatus = req.BodyOnlyForStatus;
  st.OnlySuccess = req.BodyOnlyForSuccess;
  char errorText[CURL_ERROR_SIZE] = "";

  slistHandle headers;
  addHopHeaders(hop, headers);
  const bool askGzip = !hasHeader(*hop.Headers, "Accept-Encoding");
  slistHandle resolve;
  for (const auto& entry : detail::resolveEntries()) resolve.add(entry);

  if (Error err = setConnectionOptions(h, to, *proxy, remaining, env, op)) return err;
  if (askGzip) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.L);
  if (resolve.L != nullptr) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.L);
  setMethod(h, *hop.Method, *hop.Body);

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  handshakeWatch watch;
  watch.Limit = req.HandshakeTimeout;
  watchHandshakeOf(h, watch);
  // Through a proxy the proxy resolves the name; directly, the addresses are checked here. A
  // fresh connection, because a pooled one to the same name was never checked.
  addressGuard guard;
  if (hop.PublicAddressesOnly && proxy->empty()) {
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openPublicSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &guard);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  }

  CURLcode rc = curl_easy_perform(h);
  // Nothing of this call (buffers, lists, callbacks' data) may stay attached to the pooled handle.
  curl_easy_reset(h);

  if (rc == CURLE_WRITE_ERROR && (st.Overflow || st.Unread)) rc = CURLE_OK;
  if (rc != CURLE_OK) return transferFailure(rc, st, watch, guard, errorText, to, op, deadline);
  // The body was decoded, so the encoding and the length no longer describe it.
  if (askGzip && hasHeader(st.Headers, "Content-Encoding")) {
    std::erase_if(st.Headers, [](const header& hd) {
      return equalsIgnoreCase(hd.Name, "Content-Encoding") || equalsIgnoreCase(hd.Name, "Content-Length");
    });
  }
  return st;
}

bool isFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct handleLease {
  CURL* H = detail::checkOutHandle();
  handleLease() = default;
  handleLease(const handleLease&) = delete;
  handleLease& operator=(const handleLease&) = delete;
  ~handleLease() { detail::returnHandle(H); }
};

}  // namespace

Result<response> send(const request& req) {
  const auto deadline = steadyClock::now() + req.Timeout;
  const std::string op = methodWord(req.Method);
  Result<target> first = parseTarget(req.URL, op);
  if (!first) return first.error();
  auto env = detail::processEnvironment();

  handleLease lease;
  if (lease.H == nullptr) return Error::make(op + " " + quoted(req.URL) + ": cannot create a transfer handle");

  if (Error err = checkHeaders(req.Headers, op, req.URL)) return err;
  const std::vector<header> headers = mergedHeaders(req.Headers);
  std::string method = req.Method.empty() ? "GET" : req.Method;
  // The caller's body is sent as it stands (an upload can be megabytes); a redirect that turns
  // the request into a GET drops it.
  static const std::optional<std::string> noBody;
  target current = *first;
  current.URL = req.URL;  // errors name the URL as the caller wrote it
  hopRequest hop{&current, &method, &req.Body, &headers, false, {}};

  for (int redirects = 0;; ++redirects) {
    Result<hopState> st = performHop(lease.H, hop, req, *env, op, deadline);
    if (!st) return st.error();
    std::optional<std::string> location;
    for (const auto& hd : st->Headers) {
      if (equalsIgnoreCase(hd.Name, "Location")) {
        location = hd.Value;
        break;
      }
    }
    if (!isFollowedRedirect(st->Status) || !location) {
      if (st->Overflow && req.FailWhenTooLarge) {
        auto payload = std::make_shared<bodyTooLarge>();
        payload->Limit = req.MaxBodyBytes;
        return Error::wrap(op + " " + quoted(current.URL) + ": reading body", Error::fromPayload(payload));
      }
      response res;
      res.Status = st->Status;
      res.StatusText = std::move(st->StatusText);
      res.Headers = std::move(st->Headers);
      res.Body = std::move(st->Body);
      return res;
    }

    Result<target> next = resolveLocation(current, *location, op);
    if (!next) return next.error();
    if (req.PublicRedirectsOnly) {
      if (std::string refusal = publicRedirectRefusal(*next); !refusal.empty()) {
        return Error::make(op + " " + quoted(next->URL) + ": " + refusal);
      }
      hop.PublicAddressesOnly = true;
    }
    if (redirects == maxRedirects) {
      return Error::make(op + " " + quoted(next->URL) + ": stopped after " + std::to_string(maxRedirects) +
                         " redirects");
    }
    if (st->Status != 307 && st->Status != 308) {
      if (method != "HEAD") method = "GET";
      hop.Body = &noBody;
    }
    // Once dropped, credentials stay dropped: a later hop back to the first host over https
    // does not get them again.
    if (redirectDropsCredentials(*first, current, *next)) hop.DropCredentials = true;
    hop.Referer = refererFor(current, *next);
    current = std::move(*next);
  }
}

}  // namespace sarnik::http
