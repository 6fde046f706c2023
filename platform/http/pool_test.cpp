#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "platform/http/http.h"
#include "platform/http/testing/loopback.h"
#include "platform/error/testing/matchers.h"

namespace sarnik::http {
namespace {

// Counts the client connections the server sees, by their remote port.
class PoolTest : public ::testing::Test {
 protected:
  support::testing::envGuard clean_ = testing::cleanEnv();
  std::mutex mutex_;
  std::set<int> ports_;
  testing::loopbackServer srv_;

  void SetUp() override {
    auto note = [this](const httplib::Request& req) {
      std::lock_guard lock(mutex_);
      ports_.insert(req.remote_port);
    };
    srv_.routes().Get("/echo", [note](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.set_content(req.get_param_value("v"), "text/plain");
    });
    srv_.routes().Post("/echo", [note](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.set_content(req.body, "text/plain");
    });
    srv_.routes().set_keep_alive_max_count(1000);
    srv_.start();
  }
  size_t connections() {
    std::lock_guard lock(mutex_);
    return ports_.size();
  }
};

TEST_F(PoolTest, SequentialRequestsReuseOneConnection) {
  for (int i = 0; i < 20; ++i) {
    auto res = send({.URL = srv_.url("/echo?v=" + std::to_string(i))});
    ASSERT_OK(res);
    ASSERT_EQ(res->Body, std::to_string(i));
  }
  EXPECT_EQ(connections(), 1u);
}

TEST_F(PoolTest, EightThreadsShareThePool) {
  constexpr int threads = 8, perThread = 25;
  std::vector<std::string> failures(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        std::string value = std::to_string(t) + "-" + std::to_string(i);
        request req;
        req.URL = srv_.url("/echo?v=" + value);
        if (i % 2 == 1) {
          req.Method = "POST";
          req.URL = srv_.url("/echo");
          req.Body = value;
        }
        auto res = send(req);
        if (!res) {
          failures[t] = res.error().text();
          return;
        }
        if (res->Body != value) {
          failures[t] = "thread " + std::to_string(t) + " got " + res->Body + " for " + value;
          return;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  // Each thread's handle keeps its connection, so far fewer connections than requests.
  EXPECT_LE(connections(), 16u);
}

}  // namespace
}  // namespace sarnik::http
