// The built node against what an attacker or a careless operator puts in its way: links planted
// beside the credential file, odd files in its place, endless probe output, control characters
// in tokens, a redirect to plain HTTP, a reader of its arguments, a closed standard output and a
// server that never speaks TLS.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <ctime>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apps/worker-node/server/testing/fake_server.h"
#include "platform/http/testing/loopback.h"
#include "tests/node_support/credential_file.h"
#include "tests/node_support/node_process.h"
#include "tests/node_support/run_node.h"
#include "tests/support/file_helpers.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using sarnik::server::testing::claimKey;
using sarnik::server::testing::configKey;
using sarnik::server::testing::enrollKey;
using sarnik::server::testing::fakeServer;
using sarnik::server::testing::heartbeatKey;
using sarnik::server::testing::inventoryKey;
using sarnik::support::testing::credentialText;
using sarnik::support::testing::exists;
using sarnik::support::testing::fileMode;
using sarnik::support::testing::nodeExit;
using sarnik::support::testing::nodeProcess;
using sarnik::support::testing::outputSink;
using sarnik::support::testing::readFile;
using sarnik::support::testing::runNode;
using sarnik::support::testing::runResult;
using sarnik::support::testing::storedNumber;
using sarnik::support::testing::tempDir;

constexpr const char* enrolledAnswer = R"({"node_id":"node-7","token":"tok-1"})";
constexpr const char* everythingDue =
    R"({"uploads_enabled":true,"inventory_interval_minutes":0,"heartbeat_interval_minutes":0})";

using sarnik::server::testing::recordedRequest;
using sarnik::support::testing::isWholeCredentialFile;
using sarnik::support::testing::sanitizedBuild;

// Holds the node's requests to one "METHOD /path" at the server until the test has looked at the
// running node; every other request is answered at once.
class heldRequest {
 public:
  heldRequest(fakeServer& server, std::string key) : server_(server) {
    server_.onRequest([this, key](const recordedRequest& req) {
      if (req.Method + " " + req.Path != key) return;
      std::unique_lock<std::mutex> lock(mu_);
      arrived_ = true;
      cv_.notify_all();
      cv_.wait_for(lock, 10s, [&] { return released_; });
    });
  }
  ~heldRequest() {
    release();
    server_.onRequest(nullptr);
  }
  // Waits until the request arrives; false after 10 s without it.
  bool waitForArrival() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return arrived_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  void reset() {
    std::lock_guard<std::mutex> lock(mu_);
    arrived_ = released_ = false;
  }

 private:
  fakeServer& server_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_ = false, released_ = false;
};

// One node home: its credential file, a PATH of its own and a fake Sarnik server.
class Hardening : public ::testing::Test {
 protected:
  void SetUp() override {
    credFile = dir.join("config/sarnik/node.json");
    ::mkdir(dir.join("bin").c_str(), 0700);
  }

  std::vector<std::string> args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> a{"-server", server.url(), "-credential-file", credFile, "-no-autostart", "-no-update",
                               "-label", "lab"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  std::map<std::string, std::string> env() const { return {{"HOME", dir.path()}, {"PATH", dir.join("bin")}}; }
  runResult run(std::vector<std::string> extra = {}) const { return runNode(args(std::move(extra)), env()); }

  void enrolled(const std::string& token, int64_t lastTimes = 0) const {
    dir.writeFile("config/sarnik/node.json", credentialText(server.url(), token, 0, 0, lastTimes, lastTimes), 0600);
  }

  // No request that reached the server carried a header of the attacker's choosing.
  void expectNoInjectedHeader(const std::string& name) const {
    for (const auto& r : server.requests()) EXPECT_FALSE(r.hasHeader("X-Injected")) << name << ": " << r.Path;
  }

  tempDir dir;
  fakeServer server;
  std::string credFile;
};

// Links planted at the temporary and the lock file's names, to a file that exists and to one that
// does not: the target is neither written nor created, and the credentials land in node.json.
TEST_F(Hardening, PlantedLinksBesideTheCredentialFile) {
  struct row {
    std::string name;
    bool targetExists;
  };
  const std::vector<row> rows = {
      {"node.json.tmp", true}, {"node.json.tmp", false}, {"node.json.lock", true}, {"node.json.lock", false}};
  server.answer(enrollKey, 200, enrolledAnswer);
  for (const row& c : rows) {
    SCOPED_TRACE(c.name + (c.targetExists ? " to a file" : " to nothing"));
    tempDir home;
    const std::string cred = home.join("config/sarnik/node.json");
    const std::string outside = home.join("outside");
    if (c.targetExists) home.writeFile("outside", "keep me\n", 0644);
    ::mkdir(home.join("config").c_str(), 0700);
    ::mkdir(home.join("config/sarnik").c_str(), 0700);
    ASSERT_EQ(::symlink(outside.c_str(), home.join("config/sarnik/" + c.name).c_str()), 0);

    runResult r = runNode({"-server", server.url(), "-credential-file", cred, "-no-autostart", "-no-update"},
                          {{"HOME", home.path()}});
    EXPECT_EQ(r.Status, 0) << r.Stderr;
    EXPECT_EQ(r.Stdout, "Node registered successfully: node-7\n");
    if (c.targetExists) {
      EXPECT_EQ(readFile(outside), "keep me\n");
      EXPECT_EQ(fileMode(outside), 0644u);
    } else {
      EXPECT_FALSE(exists(outside));
    }
    EXPECT_NE(readFile(cred).find("\"token\": \"tok-1\""), std::string::npos);
    EXPECT_EQ(fileMode(cred), 0600u);
    EXPECT_FALSE(exists(cred + ".tmp"));
    EXPECT_EQ(fileMode(cred + ".lock"), 0600u) << "a lock file of its own, not a link";
  }
}

// A FIFO (no writer ever comes), a directory and a device in the credential file's place: a
// clear error naming the path, at once, and no enrollment as if the node were new.
TEST_F(Hardening, OddFilesAsTheCredentialFile) {
  const std::string fifo = dir.join("fifo"), folder = dir.join("folder");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  struct row {
    std::string path, reason;
  };
  const std::vector<row> rows = {
      {fifo, "not a regular file"}, {folder, "is a directory"}, {"/dev/zero", "not a regular file"}};
  for (const row& c : rows) {
    SCOPED_TRACE(c.path);
    nodeProcess node({"-server", server.url(), "-credential-file", c.path, "-no-autostart", "-no-update"}, env());
    nodeExit end = node.wait(10s);
    EXPECT_FALSE(end.TimedOut) << "the run hung";
    EXPECT_LT(end.Took, 1s);
    EXPECT_EQ(end.Status, 1);
    EXPECT_EQ(end.Stderr, "Sarnik node error: read " + c.path + ": " + c.reason + "\n");
    EXPECT_EQ(end.Stdout, "");
    std::cout << "[ measured ] " << c.path << ": error after " << end.Took.count() << " ms\n";
  }
  EXPECT_TRUE(server.requests().empty());
}

// A probe on PATH that prints 50 MB: the inventory goes out without it, the other probe still
// counts, and the node's own memory stays small.
TEST_F(Hardening, FloodingProbeIsDropped) {
  const std::string flood = "#!/bin/sh\n/usr/bin/yes 'NVIDIA A100, 40960' | /usr/bin/head -c 52428800\n";
  struct row {
    std::string floods;  // the probe that prints without end
    std::string gpu, tools;  // what the enrollment's inventory must hold
  };
  const std::vector<row> rows = {
      {"nvidia-smi", R"("gpu":[])", R"("tools":{"git":"git version 2.39.2","sarnik_node":"dev"})"},
      {"git", R"("gpu":[{"memory_bytes":42949672960,"name":"NVIDIA A100"}])", R"("tools":{"sarnik_node":"dev"})"},
  };
  server.answer(enrollKey, 200, R"({"node_id":"node-7"})");  // no token: nothing stored, every run enrolls
  for (const row& c : rows) {
    SCOPED_TRACE(c.floods);
    dir.writeScript("bin/nvidia-smi", c.floods == "nvidia-smi" ? flood : "#!/bin/sh\necho 'NVIDIA A100, 40960'\n");
    dir.writeScript("bin/git", c.floods == "git" ? flood : "#!/bin/sh\necho 'git version 2.39.2'\n");
    const size_t before = server.requestsTo(enrollKey).size();
    nodeProcess node(args(), env());
    nodeExit end = node.wait(60s);
    EXPECT_FALSE(end.TimedOut);
    EXPECT_EQ(end.Status, 0) << end.Stderr;
    auto reqs = server.requestsTo(enrollKey);
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_NE(reqs.back().Body.find(c.gpu), std::string::npos) << reqs.back().Body;
    EXPECT_NE(reqs.back().Body.find(c.tools), std::string::npos) << reqs.back().Body;
    std::cout << "[ measured ] " << c.floods << " printing 50 MB: peak " << end.PeakMemoryKiB << " KiB, run "
              << end.Took.count() << " ms\n";
    if (!sanitizedBuild) {
      EXPECT_LT(end.PeakMemoryKiB, 64 * 1024);
    }
  }
}

// CR, LF or NUL in a token or node id, whether the enrollment answer brings it or the stored file
// holds it: an error that names the field or header but not the value, no extra header at the
// server, nothing stored or changed.
TEST_F(Hardening, ControlCharactersInTokens) {
  struct row {
    std::string name;
    std::string answer;  // an enrollment answer, or
    std::string stored;  // a stored token (JSON-escaped)
    std::string error;
  };
  const std::string tokenError = "enrollment answer: token holds a control character";
  const std::string headerError = "Get \"" + server.url() +
                                  "/api/backend/worker-nodes/config\": value of header \"Authorization\" holds CR, "
                                  "LF or NUL";
  const std::vector<row> rows = {
      {"answer token CR LF", R"({"node_id":"node-7","token":"s3cr3t\r\nX-Injected: yes"})", "", tokenError},
      {"answer token LF", R"({"node_id":"node-7","token":"s3cr3t\nX-Injected: yes"})", "", tokenError},
      {"answer token NUL", R"({"node_id":"node-7","token":"s3cr3t\u0000def"})", "", tokenError},
      {"answer node id CR LF", R"({"node_id":"node-7\r\nX-Injected: yes","token":"tok-1"})", "",
       "enrollment answer: node id holds a control character"},
      {"stored token CR LF", "", R"(s3cr3t\r\nX-Injected: yes)", headerError},
      {"stored token NUL", "", R"(s3cr3t\u0000def)", headerError},
  };
  server.answer(configKey, 200, everythingDue);
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    ::unlink(credFile.c_str());
    if (!c.stored.empty()) enrolled(c.stored);
    const std::string before = readFile(credFile);
    server.answer(enrollKey, 200, c.answer);
    runResult r = run();
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Stderr, "Sarnik node error: " + c.error + "\n");
    if (c.stored.empty()) {
      EXPECT_FALSE(exists(credFile)) << "nothing may be stored";
    } else {
      EXPECT_EQ(readFile(credFile), before);
      EXPECT_TRUE(server.requestsTo(configKey).empty()) << "the request must not go out at all";
    }
    expectNoInjectedHeader(c.name);
  }
}

// The policy request of an enrolled HTTPS node is redirected to other servers on the same host:
// over plain HTTP, and on any hop after one, the token never arrives; between HTTPS servers it
// does (the same host keeps it).
TEST_F(Hardening, NoTokenAfterARedirectToPlainHttp) {
  namespace loop = sarnik::http::testing;
  const loop::certificate cert = loop::makeCertificate(dir.path());
  loop::loopbackServer start(cert), secure(cert), plain;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;  // hop, Authorization ("-" when absent)
  auto hop = [&](loop::loopbackServer& srv, const std::string& path, std::function<std::string()> next) {
    srv.routes().Get(path, [&, path, next](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(mu);
        seen.emplace_back(path, req.has_header("Authorization") ? req.get_header_value("Authorization") : "-");
      }
      if (next) {
        res.status = 302;
        res.set_header("Location", next());
      } else {
        res.status = 403;  // the paused answer ends the run right after the policy
        res.set_content(R"({"detail":"Node disabled"})", "application/json");
      }
    });
  };
  hop(start, "/api/backend/worker-nodes/config", [&] { return plain.url("/to-plain"); });
  hop(plain, "/to-plain", nullptr);
  hop(start, "/s/api/backend/worker-nodes/config", [&] { return secure.url("/to-secure"); });
  hop(secure, "/to-secure", nullptr);
  hop(start, "/p/api/backend/worker-nodes/config", [&] { return plain.url("/via-plain"); });
  hop(plain, "/via-plain", [&] { return secure.url("/back-to-secure"); });
  hop(secure, "/back-to-secure", nullptr);
  start.start();
  secure.start();
  plain.start();

  struct row {
    std::string prefix;
    std::vector<std::pair<std::string, std::string>> hops;
  };
  const std::string bearer = "Bearer tok-1";
  const std::vector<row> rows = {
      {"", {{"/api/backend/worker-nodes/config", bearer}, {"/to-plain", "-"}}},
      {"/s", {{"/s/api/backend/worker-nodes/config", bearer}, {"/to-secure", bearer}}},
      {"/p", {{"/p/api/backend/worker-nodes/config", bearer}, {"/via-plain", "-"}, {"/back-to-secure", "-"}}},
  };
  for (const row& c : rows) {
    SCOPED_TRACE("prefix " + c.prefix);
    {
      std::lock_guard<std::mutex> lock(mu);
      seen.clear();
    }
    const std::string base = "https://127.0.0.1:" + std::to_string(start.port()) + c.prefix;
    dir.writeFile("config/sarnik/node.json", credentialText(base, "tok-1", 60, 60, 0, 0), 0600);
    runResult r = runNode({"-credential-file", credFile, "-no-autostart", "-no-update"},
                          {{"HOME", dir.path()}, {"SSL_CERT_FILE", cert.CertFile}});
    EXPECT_EQ(r.Stdout, "Upload paused by administrator\n") << r.Stderr;
    EXPECT_EQ(r.Status, 0);
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(seen, c.hops);
  }
}

// Anyone may read /proc/PID/cmdline. While the enrollment waits for its answer (the server holds
// it), the code is no longer there, in any of the option's spellings.
TEST_F(Hardening, EnrollmentCodeHiddenFromOtherUsers) {
  const std::string code = "code-4b9f2e";
  server.answer(enrollKey, 200, enrolledAnswer);
  heldRequest hold(server, enrollKey);
  const std::vector<std::vector<std::string>> spellings = {
      {"-enrollment-code", code}, {"-enrollment-code=" + code}, {"--enrollment-code", code}};
  for (const auto& spelling : spellings) {
    SCOPED_TRACE(spelling[0]);
    ::unlink(credFile.c_str());
    hold.reset();
    nodeProcess node(args(spelling), env());
    EXPECT_TRUE(hold.waitForArrival()) << "no enrollment arrived";
    const std::string cmdline = node.commandLine();
    hold.release();
    nodeExit end = node.wait(30s);
    EXPECT_EQ(end.Status, 0) << end.Stderr;
    EXPECT_NE(cmdline.find("-server"), std::string::npos) << "the arguments were read";
    EXPECT_NE(cmdline.find("enrollment-code"), std::string::npos);
    EXPECT_EQ(cmdline.find(code), std::string::npos);
    EXPECT_EQ(cmdline.find("4b9f"), std::string::npos) << "no part of the code either";
    EXPECT_NE(server.requestsTo(enrollKey).back().Body.find("\"code\":\"" + code + "\""), std::string::npos);
  }
}

// Standard output closed, or a pipe nobody reads: heartbeat and inventory still go out, their
// times are saved, and the credential file stays whole. A closed descriptor 1 is not left for a
// file or connection of the node's to take (its messages would go there).
TEST_F(Hardening, ClosedStandardOutput) {
  server.answer(configKey, 200, everythingDue);
  server.answer(heartbeatKey, 200, "{}");
  server.answer(inventoryKey, 200, "{}");
  server.answer(claimKey, 200, R"({"available":false})");
  heldRequest hold(server, inventoryKey);
  struct row {
    std::string name;
    outputSink sink;
    std::string descriptor;  // what descriptor 1 leads to while the run is on
  };
  for (const row& c : {row{"closed", outputSink::closed, "/dev/null"}, row{"unread pipe", outputSink::unreadPipe, "pipe:"}}) {
    SCOPED_TRACE(c.name);
    enrolled("tok-1");
    hold.reset();
    const size_t heartbeats = server.requestsTo(heartbeatKey).size();
    const size_t inventories = server.requestsTo(inventoryKey).size();
    const int64_t before = std::time(nullptr);
    nodeProcess node(args(), env(), c.sink);
    EXPECT_TRUE(hold.waitForArrival()) << "no inventory arrived";
    std::error_code ec;
    const std::string out = std::filesystem::read_symlink("/proc/" + std::to_string(node.pid()) + "/fd/1", ec);
    hold.release();
    EXPECT_EQ(out.rfind(c.descriptor, 0), 0u) << out;
    nodeExit end = node.wait(60s);
    EXPECT_EQ(end.Signal, 0);
    EXPECT_EQ(end.Status, 0) << end.Stderr;
    EXPECT_EQ(server.requestsTo(heartbeatKey).size(), heartbeats + 1);
    EXPECT_EQ(server.requestsTo(inventoryKey).size(), inventories + 1);
    const std::string stored = readFile(credFile);
    EXPECT_TRUE(isWholeCredentialFile(stored)) << stored;
    EXPECT_NE(stored.find("\"token\": \"tok-1\""), std::string::npos) << stored;
    EXPECT_GE(storedNumber(stored, "last_heartbeat_at"), before);
    EXPECT_GE(storedNumber(stored, "last_inventory_at"), before);
    for (const auto& req : server.requests()) {
      EXPECT_EQ(req.Body.find("Heartbeat uploaded"), std::string::npos) << "a message went into a request";
    }
  }
}

// A server that accepts the connection and never answers the handshake: the request is given up
// after the 10 s handshake limit, not the longer connect or request limits.
TEST_F(Hardening, SilentTlsServerIsGivenUp) {
  namespace loop = sarnik::http::testing;
  const loop::certificate cert = loop::makeCertificate(dir.path());
  loop::socketServer silent([](int, const std::atomic<bool>& stopping) {
    while (!stopping) std::this_thread::sleep_for(20ms);
  });
  const std::string base = "https://127.0.0.1:" + std::to_string(silent.port());
  nodeProcess node({"-server", base, "-credential-file", credFile, "-no-autostart", "-no-update"},
                   {{"HOME", dir.path()}, {"SSL_CERT_FILE", cert.CertFile}});
  nodeExit end = node.wait(60s);
  std::cout << "[ measured ] silent TLS server given up after " << end.Took.count() << " ms\n";
  EXPECT_FALSE(end.TimedOut);
  EXPECT_GE(end.Took, 9s);
  EXPECT_LE(end.Took, 15s);
  EXPECT_EQ(end.Status, 1);
  EXPECT_EQ(end.Stderr,
            "Sarnik node error: Post \"" + base + "/api/backend/worker-nodes/enroll\": TLS handshake timeout\n");
}

}  // namespace
