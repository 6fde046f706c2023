/*
 * Provides loopback test servers on 127.0.0.1. loopbackServer runs an httplib server, plain or
 * TLS, on its own thread. socketServer owns a loopbackListener, polls it and hands each accepted
 * socket to a handler on a new thread, sharing one stopping flag. rawServer and forwardProxy are
 * such handlers, built on readRequestHead and writeAll. Every destructor sets its stopping flag
 * before joining threads, so slow handlers return quickly.
 */
#include "platform/http/testing/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "platform/http/detail.h"

namespace sarnik::http::testing {

// openssl's output is discarded, so a missing binary and a failed command both show only as the
// thrown error.
certificate makeCertificate(const std::string& dir) {
  certificate c{dir + "/cert.pem", dir + "/key.pem"};
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost"
      " -addext 'subjectAltName=DNS:localhost,DNS:api.test,DNS:far.test,DNS:api.openalex.org,DNS:api.crossref.org,"
      "DNS:api.datacite.org,DNS:www.ebi.ac.uk,DNS:export.arxiv.org,IP:127.0.0.1'"
      " -keyout '" + c.KeyFile + "' -out '" + c.CertFile + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
  return c;
}

loopbackServer::loopbackServer() : server_(std::make_unique<httplib::Server>()) {}

loopbackServer::loopbackServer(const certificate& tls)
    : server_(std::make_unique<httplib::SSLServer>(tls.CertFile.c_str(), tls.KeyFile.c_str())), tls_(true) {}

void loopbackServer::start() {
  // Enough workers for eight clients that each keep connections open.
  server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  // Headers and body go out in separate writes; without this each answer waits for a delayed ACK.
  server_->set_tcp_nodelay(true);
  // A result of zero or less from bind_to_any_port means no port was bound.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is only heard once the accept loop runs; a test shorter than the thread's start-up
  // would otherwise leave the server listening forever.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Idle handles are dropped first so kept-alive connections free their workers. stopping_ is then
// set so any pause() in a handler ends before stop() and the join wait on it.
loopbackServer::~loopbackServer() {
  // Kept-alive client connections would hold the server's workers until their idle timeout.
  detail::dropIdleHandlesForTesting();
  stopping_ = true;
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string loopbackServer::url(const std::string& path, const std::string& host) const {
  return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
}

// Sleeping in 10 ms steps lets a stop cut the wait short by at most about 10 ms.
void loopbackServer::pause(std::chrono::milliseconds d) const {
  auto end = std::chrono::steady_clock::now() + d;
  while (!stopping_ && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The zeroed address leaves port 0, so the kernel picks a free port, and getsockname reads it
// back. A throwing constructor runs no destructor, so the socket is closed here before throwing.
loopbackListener::loopbackListener(int backlog, int socketFlags) {
  fd_ = socket(AF_INET, SOCK_STREAM | socketFlags, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, backlog) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd_ >= 0) close(fd_);
    throw std::runtime_error("cannot listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
}

loopbackListener::~loopbackListener() { close(fd_); }

socketServer::socketServer(handler h) : handler_(std::move(h)) {
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

void socketServer::acceptLoop() {
  while (!stopping_) {
    pollfd p{listener_.fd(), POLLIN, 0};
    // The 20 ms poll timeout makes the loop check stopping_ at least that often even when no
    // client connects.
    if (poll(&p, 1, 20) <= 0) continue;
    int fd = accept(listener_.fd(), nullptr, nullptr);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // The thread owns fd and closes it once the handler returns.
    threads_.emplace_back([this, fd] {
      handler_(fd, stopping_);
      close(fd);
    });
  }
}

socketServer::~socketServer() {
  stopping_ = true;
  // The accept thread is joined first so threads_ stops growing before the handler threads are
  // joined under the lock.
  acceptThread_.join();
  std::lock_guard lock(mutex_);
  for (auto& t : threads_) t.join();
}

std::string readRequestHead(int fd) {
  std::string head;
  char c;
  // Reading one byte at a time leaves any body unread on the socket. At the 65536-byte cap the
  // head is returned without its blank line.
  while (head.size() < 65536 && !head.ends_with("\r\n\r\n")) {
    // End of stream or an error before the blank line gives an empty result.
    if (read(fd, &c, 1) != 1) return {};
    head += c;
  }
  return head;
}

bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE.
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// answer_ is declared before server_, so it exists before the accept thread can run this handler.
rawServer::rawServer(std::string answer)
    : answer_(std::move(answer)), server_([this](int fd, const std::atomic<bool>&) {
        if (!readRequestHead(fd).empty()) (void)writeAll(fd, answer_);
      }) {}

std::string rawServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + path;
}

forwardProxy::forwardProxy(int tunnelPort)
    : tunnelPort_(tunnelPort), server_([this](int fd, const std::atomic<bool>& stopping) { serve(fd, stopping); }) {}

std::string forwardProxy::url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

std::vector<std::string> forwardProxy::requestLines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void forwardProxy::serve(int fd, const std::atomic<bool>& stopping) {
  std::string head = readRequestHead(fd);
  if (head.empty()) return;
  std::string line = head.substr(0, head.find("\r\n"));
  {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }
  if (!line.starts_with("CONNECT ")) {
    std::string body = "via proxy: " + line;
    (void)writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body);
    return;
  }
  // The 8 skips "CONNECT ". For "CONNECT far.test:8443 HTTP/1.1" the authority is "far.test:8443",
  // which gives port 8443. The host is ignored: the tunnel always goes to loopback.
  std::string authority = line.substr(8, line.find(' ', 8) - 8);
  int port = tunnelPort_ > 0 ? tunnelPort_ : std::atoi(authority.substr(authority.rfind(':') + 1).c_str());
  int up = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (up < 0 || connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    (void)writeAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    if (up >= 0) close(up);
    return;
  }
  // The relay polls both ends every 20 ms and copies what one side sends to the other. It ends on
  // end of stream, a read or write failure, or stopping.
  if (writeAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n")) {
    pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
    char buf[16384];
    while (!stopping) {
      if (poll(p, 2, 20) <= 0) continue;
      bool open = true;
      // Once one direction fails, the other is not read in the same round.
      for (int i = 0; i < 2 && open; ++i) {
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        ssize_t n = read(p[i].fd, buf, sizeof buf);
        open = n > 0 && writeAll(p[1 - i].fd, std::string(buf, static_cast<size_t>(n)));
      }
      if (!open) break;
    }
  }
  // Only the upstream socket is closed here; socketServer closes the client's socket.
  close(up);
}

support::testing::envGuard clientEnv(std::map<std::string, std::optional<std::string>> vars) {
  // The reset function runs when the guard sets the variables and again when it restores them.
  return support::testing::envGuard(std::move(vars), detail::resetEnvironmentForTesting);
}

support::testing::envGuard cleanEnv() {
  return clientEnv({{"HTTP_PROXY", std::nullopt},
                    {"http_proxy", std::nullopt},
                    {"HTTPS_PROXY", std::nullopt},
                    {"https_proxy", std::nullopt},
                    {"NO_PROXY", std::nullopt},
                    {"no_proxy", std::nullopt},
                    {"REQUEST_METHOD", std::nullopt},
                    {"SSL_CERT_FILE", std::nullopt},
                    {"SSL_CERT_DIR", std::nullopt}});
}

}  // namespace sarnik::http::testing
