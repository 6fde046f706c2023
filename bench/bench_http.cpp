// Time of N sequential small GETs to a loopback server through the client's pool, beside one
// curl command fetching the same N URLs over its own kept-alive connection.
//
//   bench_http [N]   (default 2000)

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/http.h"
#include "platform/http/testing/loopback.h"

namespace {

// A keep-alive server that answers every request with "ok".
class okServer {
 public:
  // The accept loop polls with a 20 ms timeout, so it sees stop_ at least that often and the
  // destructor can end it.
  okServer() {
    accept_ = std::thread([this] {
      while (!stop_) {
        pollfd p{listener_.fd(), POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        int c = accept(listener_.fd(), nullptr, nullptr);
        // Each connection gets its own thread. conns_ is touched only by the accept thread until
        // it is joined.
        if (c >= 0) conns_.emplace_back([this, c] { serve(c); });
      }
    });
  }
  // The accept thread is joined first, so conns_ stops growing before its threads are joined.
  ~okServer() {
    stop_ = true;
    accept_.join();
    for (auto& t : conns_) t.join();
  }
  int port() const { return listener_.port(); }

 private:
  void serve(int c) {
    int one = 1;
    // Sends each small answer at once instead of letting Nagle's algorithm hold it back, which
    // would add a delay to each request.
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    static const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nok";
    std::string buf;
    char chunk[4096];
    // The 20 ms poll lets this thread see stop_ while the client keeps the connection idle.
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      ssize_t n = read(c, chunk, sizeof chunk);
      // Zero means the client closed the connection and a negative value is an error. Either one
      // ends the connection.
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      // Only header blocks are counted: each blank line that ends one gets one answer, so two
      // requests that arrive in one read get two answers.
      for (size_t end; (end = buf.find("\r\n\r\n")) != std::string::npos;) {
        buf.erase(0, end + 4);
        if (write(c, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) break;
      }
    }
    close(c);
  }
  sarnik::http::testing::loopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::vector<std::thread> conns_;
};

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  // 2000 requests when no argument is given.
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  okServer srv;
  const std::string url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/ok";

  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    auto res = sarnik::http::send({.URL = url});
    if (!res || res->Body != "ok") {
      // Prints the body if an answer came back, and the error text otherwise.
      std::fprintf(stderr, "request %d failed: %s\n", i, res ? res->Body.c_str() : res.error().text().c_str());
      return 1;
    }
  }
  // The time includes setting up the first connection.
  double pool = secondsSince(start);
  std::printf("pool:  %d GETs in %.3f s (%.1f us each)\n", n, pool, pool * 1e6 / n);

  // curl reads its URLs from a config file, one "url" line each, and reuses its connection.
  char config[] = "/tmp/bench_http_XXXXXX";
  // mkstemp creates the file under a unique name. The descriptor is closed because ofstream
  // reopens the file by name.
  int fd = mkstemp(config);
  if (fd < 0) return 1;
  close(fd);
  {
    std::ofstream out(config);
    // Each url and output pair is one transfer. Sending output to /dev/null discards the body.
    for (int i = 0; i < n; ++i) out << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
  }
  start = std::chrono::steady_clock::now();
  // --noproxy '*' keeps curl from sending loopback requests through a proxy set in the
  // environment. The timed span includes curl's start-up.
  int rc = std::system(("curl -s --noproxy '*' -K " + std::string(config)).c_str());
  double tool = secondsSince(start);
  unlink(config);
  // A nonzero status, such as when curl is missing, is reported and exits 0, so the pool result
  // still stands.
  if (rc != 0) {
    std::printf("curl:  not run (exit status %d)\n", rc);
    return 0;
  }
  std::printf("curl:  %d GETs in %.3f s (%.1f us each)\n", n, tool, tool * 1e6 / n);
  return 0;
}
