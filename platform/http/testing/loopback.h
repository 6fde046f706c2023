#pragma once
// Loopback servers for the HTTP client's tests: a listening socket at a free port, an httplib
// server (plain or TLS), a raw socket server that answers with exact bytes, a forward proxy, a
// self-signed certificate and environment guards that make the client read its variables again.
//
//   loopbackServer srv;
//   srv.routes().Get("/x", [](const httplib::Request&, httplib::Response& res) { ... });
//   srv.start();
//   auto res = http::send({.URL = srv.url("/x")});

#include <httplib.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/env_guard.h"

namespace sarnik::http::testing {

// A self-signed certificate for localhost, 127.0.0.1, the made-up names tests map to it and the
// public sources' host names (reached through a forwardProxy).
struct certificate {
  std::string CertFile;
  std::string KeyFile;
};
// Writes the key and certificate into dir (created by the caller).
certificate makeCertificate(const std::string& dir);

// A TCP socket listening on 127.0.0.1 at a free port, closed when destroyed. socketFlags go to
// socket(2), such as SOCK_NONBLOCK for a listener drained without blocking. Throws when the
// system grants no loopback port.
class loopbackListener {
 public:
  explicit loopbackListener(int backlog = 64, int socketFlags = 0);
  ~loopbackListener();
  loopbackListener(const loopbackListener&) = delete;
  loopbackListener& operator=(const loopbackListener&) = delete;
  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// An httplib server on 127.0.0.1 at a free port, served from its own thread until destroyed.
class loopbackServer {
 public:
  loopbackServer();                                 // plain HTTP
  explicit loopbackServer(const certificate& tls);  // HTTPS
  ~loopbackServer();
  loopbackServer(const loopbackServer&) = delete;
  loopbackServer& operator=(const loopbackServer&) = delete;

  httplib::Server& routes() { return *server_; }
  void start();
  int port() const { return port_; }
  // "http://127.0.0.1:PORT" + path (https for a TLS server); host replaces 127.0.0.1.
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const;
  // Set when the server shuts down; slow handlers poll it so that teardown stays quick.
  const std::atomic<bool>& stopping() const { return stopping_; }
  // Sleeps up to d, less when the server is stopping.
  void pause(std::chrono::milliseconds d) const;

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A TCP server on 127.0.0.1 that hands every accepted connection to a handler on its own
// thread. Handlers should return soon after stopping() is set.
class socketServer {
 public:
  using handler = std::function<void(int fd, const std::atomic<bool>& stopping)>;
  explicit socketServer(handler h);
  ~socketServer();
  socketServer(const socketServer&) = delete;
  socketServer& operator=(const socketServer&) = delete;
  int port() const { return listener_.port(); }

 private:
  void acceptLoop();
  handler handler_;
  loopbackListener listener_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
};

// Reads a request's head (up to the blank line) from a socket; empty on failure.
std::string readRequestHead(int fd);
bool writeAll(int fd, const std::string& data);

// Answers every request with exactly the given bytes and closes the connection.
class rawServer {
 public:
  explicit rawServer(std::string answer);
  int port() const { return server_.port(); }
  std::string url(const std::string& path) const;

 private:
  std::string answer_;
  socketServer server_;
};

// A forward proxy: CONNECT host:port is tunnelled to 127.0.0.1:port whatever the host, so
// made-up names work; any other request is answered "via proxy: <request line>". Given a
// tunnelPort, every CONNECT goes to 127.0.0.1:tunnelPort instead, so that addresses with the
// standard port 443 reach a test server.
class forwardProxy {
 public:
  explicit forwardProxy(int tunnelPort = 0);
  std::string url() const;
  std::vector<std::string> requestLines() const;

 private:
  void serve(int fd, const std::atomic<bool>& stopping);
  int tunnelPort_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  socketServer server_;
};

// Sets (a value) or unsets (nullopt) environment variables and makes the client read them
// again, on entry and again when the guard restores them.
support::testing::envGuard clientEnv(std::map<std::string, std::optional<std::string>> vars);
// Every variable the client reads, unset.
support::testing::envGuard cleanEnv();

}  // namespace sarnik::http::testing
