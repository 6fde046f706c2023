#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/http/detail.h"
#include "platform/http/http.h"
#include "platform/http/testing/loopback.h"
#include "tests/support/temp_dir.h"
#include "platform/error/testing/matchers.h"

namespace sarnik::http {
namespace {

using namespace std::chrono_literals;
using testing::loopbackServer;

class TLSTest : public ::testing::Test {
 protected:
  support::testing::tempDir dir_;
  testing::certificate cert_ = testing::makeCertificate(dir_.path());
  support::testing::envGuard clean_ = testing::cleanEnv();
  loopbackServer tls_{cert_};
};

TEST_F(TLSTest, VerifiesAgainstTheRootsFromTheEnvironment) {
  tls_.routes().Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
  tls_.start();

  // A directory of roots is looked up by subject hash, as the usual certificate directories are.
  std::string certDir = dir_.path() + "/roots";
  ASSERT_EQ(std::system(("mkdir -p '" + certDir + "' && cp '" + cert_.CertFile + "' '" + certDir +
                         "/' && openssl rehash '" + certDir + "' >/dev/null 2>&1")
                            .c_str()),
            0);

  struct row {
    std::string Name;
    std::map<std::string, std::optional<std::string>> Env;
    std::string Host;
    bool Trusted;
  } rows[] = {
      {"file, by name", {{"SSL_CERT_FILE", cert_.CertFile}}, "localhost", true},
      {"file, by address", {{"SSL_CERT_FILE", cert_.CertFile}}, "127.0.0.1", true},
      {"directory", {{"SSL_CERT_DIR", certDir}}, "localhost", true},
      {"system roots only", {}, "localhost", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    auto env = testing::clientEnv(r.Env);
    const std::string url = tls_.url("/ok", r.Host);
    auto res = send({.URL = url});
    if (r.Trusted) {
      ASSERT_OK(res);
      EXPECT_EQ(res->Body, "secure");
    } else {
      ASSERT_FALSE(res);
      EXPECT_TRUE(res.error().text().starts_with("Get \"" + url + "\": ")) << res.error().text();
      EXPECT_NE(res.error().text().find("certificate"), std::string::npos) << res.error().text();
    }
  }
}

// Replaces the bundle locations searched when no variable names the roots; restores them after.
class scopedCandidates {
 public:
  explicit scopedCandidates(std::vector<std::string> paths) : saved_(detail::rootBundleCandidates()) {
    detail::setRootBundleCandidatesForTesting(std::move(paths));
  }
  ~scopedCandidates() { detail::setRootBundleCandidatesForTesting(saved_); }
  scopedCandidates(const scopedCandidates&) = delete;
  scopedCandidates& operator=(const scopedCandidates&) = delete;

 private:
  std::vector<std::string> saved_;
};

TEST_F(TLSTest, FindsTheSystemRootsOrSaysWhereItLooked) {
  tls_.routes().Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
  tls_.start();
  loopbackServer plain;
  plain.routes().Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("plain", "text/plain"); });
  plain.start();

  const std::string d = dir_.path();
  ASSERT_EQ(std::system(("mkdir '" + d + "/a-dir' && : > '" + d + "/empty.pem' && echo 'not a certificate' > '" + d +
                         "/junk.pem'")
                            .c_str()),
            0);
  support::testing::tempDir otherDir;
  const testing::certificate other = testing::makeCertificate(otherDir.path());
  const std::string missing = d + "/missing.pem";
  // Missing, empty and directory entries are passed over; the first usable bundle wins.
  const std::vector<std::string> withBundle = {missing, d + "/empty.pem", d + "/a-dir", cert_.CertFile,
                                               other.CertFile};
  const std::vector<std::string> without = {missing, d + "/a-dir"};
  const std::string url = tls_.url("/ok");

  struct row {
    std::string Name;
    std::vector<std::string> Candidates;
    std::map<std::string, std::optional<std::string>> Env;
    std::string URL;
    std::string Body;   // expected body, or empty when the request fails
    std::string Error;  // the whole error text, or a part of it after "*"
  } rows[] = {
      {"first usable bundle", withBundle, {}, url, "secure", ""},
      {"none usable", without, {}, url, "",
       "Get \"" + url + "\": no trusted roots found (tried " + missing + ", " + d +
           "/a-dir); set SSL_CERT_FILE or SSL_CERT_DIR to name them"},
      {"plain http needs no roots", without, {}, plain.url("/ok"), "plain", ""},
      {"SSL_CERT_FILE replaces the bundles", withBundle, {{"SSL_CERT_FILE", other.CertFile}}, url, "",
       "*certificate"},
      {"SSL_CERT_FILE missing", withBundle, {{"SSL_CERT_FILE", missing}}, url, "",
       "Get \"" + url + "\": trusted roots from SSL_CERT_FILE: stat " + missing + ": no such file or directory"},
      {"SSL_CERT_FILE not PEM", withBundle, {{"SSL_CERT_FILE", d + "/junk.pem"}}, url, "",
       "*" + d + "/junk.pem"},
      {"SSL_CERT_DIR not a directory", withBundle, {{"SSL_CERT_DIR", cert_.CertFile}}, url, "",
       "Get \"" + url + "\": trusted roots from SSL_CERT_DIR: " + cert_.CertFile + " is not a directory"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    scopedCandidates candidates(r.Candidates);
    auto env = testing::clientEnv(r.Env);
    auto res = send({.URL = r.URL});
    if (!r.Body.empty()) {
      ASSERT_OK(res);
      EXPECT_EQ(res->Body, r.Body);
    } else if (r.Error.starts_with("*")) {
      ASSERT_FALSE(res);
      EXPECT_TRUE(res.error().text().starts_with("Get \"" + r.URL + "\": ")) << res.error().text();
      EXPECT_NE(res.error().text().find(r.Error.substr(1)), std::string::npos) << res.error().text();
      // A roots file curl cannot use is a local fault: the server was never asked.
      const auto* failure = res.error().find<transportFailure>();
      EXPECT_FALSE(failure != nullptr && failure->NoAnswer);
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().text(), r.Error);
    }
  }
}

TEST_F(TLSTest, NoRefererFromHTTPSToHTTP) {
  loopbackServer plain;
  std::mutex mutex;
  std::vector<std::string> referers;
  auto land = [&](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(mutex);
    referers.push_back(req.has_header("Referer") ? req.get_header_value("Referer") : "<none>");
  };
  plain.routes().Get("/land", land);
  plain.start();
  tls_.routes().Get("/land", land);
  tls_.routes().Get("/to-plain", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain.url("/land"), 302);
  });
  tls_.routes().Get("/to-tls", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/land", 302);
  });
  tls_.start();
  auto env = testing::clientEnv({{"SSL_CERT_FILE", cert_.CertFile}});

  ASSERT_TRUE(send({.URL = tls_.url("/to-plain?secret=1")}));
  ASSERT_TRUE(send({.URL = tls_.url("/to-tls?q=1#frag")}));
  std::lock_guard lock(mutex);
  EXPECT_EQ(referers, (std::vector<std::string>{"<none>", tls_.url("/to-tls?q=1")}));
}

// A hop to another host gets the previous address without its query, which can carry a key;
// a hop on the same host keeps it.
TEST_F(TLSTest, RefererAcrossHostsHasNoQuery) {
  std::mutex mutex;
  std::vector<std::string> referers;
  auto note = [&](const httplib::Request& req) {
    std::lock_guard lock(mutex);
    referers.push_back(req.has_header("Referer") ? req.get_header_value("Referer") : "<none>");
  };
  tls_.routes().Get("/first", [&](const httplib::Request& req, httplib::Response& res) {
    note(req);
    res.set_redirect(tls_.url("/second?page=2", "api.test"), 302);
  });
  tls_.routes().Get("/second", [&](const httplib::Request& req, httplib::Response& res) {
    note(req);
    res.set_redirect(tls_.url("/land?x=1", "far.test"), 302);
  });
  tls_.routes().Get("/land", [&](const httplib::Request& req, httplib::Response& res) {
    note(req);
    res.set_content("landed", "text/plain");
  });
  tls_.start();
  const std::string port = std::to_string(tls_.port());
  detail::setResolveEntriesForTesting({"api.test:" + port + ":127.0.0.1", "far.test:" + port + ":127.0.0.1"});
  auto env = testing::clientEnv({{"SSL_CERT_FILE", cert_.CertFile}});
  auto res = send({.URL = tls_.url("/first?api_key=SECRET", "api.test")});
  detail::setResolveEntriesForTesting({});
  ASSERT_OK(res);
  std::lock_guard lock(mutex);
  EXPECT_EQ(referers, (std::vector<std::string>{"<none>", tls_.url("/first?api_key=SECRET", "api.test"),
                                                tls_.url("/second", "api.test")}));
}

// Requests to outside parties follow redirects only to public https addresses: not to plain
// http, not to names or literals of internal ranges, and, without a proxy, not to a name that
// resolves to such addresses only. Through a proxy the name is the proxy's to resolve.
TEST_F(TLSTest, RedirectsOfOutsideRequestsStayPublic) {
  loopbackServer plain;
  plain.routes().Get("/land", [](const httplib::Request&, httplib::Response& res) { res.set_content("plain", "text/plain"); });
  plain.start();
  std::atomic<int> landed = 0;
  tls_.routes().Get("/land", [&](const httplib::Request&, httplib::Response& res) {
    ++landed;
    res.set_content("landed", "text/plain");
  });
  tls_.routes().Get("/go", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(req.get_param_value("to"), 302);
  });
  tls_.start();
  testing::forwardProxy proxy;
  const std::string port = std::to_string(tls_.port());
  detail::setResolveEntriesForTesting({"far.test:" + port + ":127.0.0.1"});

  struct row {
    std::string Name, Location;
    bool Public = true;  // PublicRedirectsOnly
    bool Proxy = false;
    std::string Want;  // the body, or the error's text after the URL
  } rows[] = {
      {"plain http", plain.url("/land", "far.test"), true, false, "redirect refused: not https"},
      {"loopback literal", tls_.url("/land"), true, false, "redirect refused: internal address"},
      {"localhost", tls_.url("/land", "localhost"), true, false, "redirect refused: internal address"},
      {"cloud metadata", "https://169.254.169.254/latest/meta-data/", true, false, "redirect refused: internal address"},
      {"private, IPv4-mapped", "https://[::ffff:10.1.2.3]/", true, false, "redirect refused: internal address"},
      {"unique local IPv6", "https://[fd00::1]/", true, false, "redirect refused: internal address"},
      {"public name resolving to loopback", tls_.url("/land", "far.test"), true, false,
       "redirect refused: far.test resolves to internal addresses only"},
      {"public name through a proxy", tls_.url("/land", "far.test"), true, true, "landed"},
      {"any redirect without the rule", tls_.url("/land"), false, false, "landed"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    std::map<std::string, std::optional<std::string>> vars{{"SSL_CERT_FILE", cert_.CertFile}};
    if (r.Proxy) vars["HTTPS_PROXY"] = proxy.url();
    auto env = testing::clientEnv(vars);
    const int landedBefore = landed;
    auto res = send({.URL = tls_.url("/go?to=" + queryEscape(r.Location)), .PublicRedirectsOnly = r.Public});
    if (r.Want == "landed") {
      ASSERT_OK(res);
      EXPECT_EQ(res->Body, "landed");
    } else {
      ASSERT_FALSE(res);
      EXPECT_TRUE(res.error().text().ends_with("\": " + r.Want)) << res.error().text();
      EXPECT_EQ(landed, landedBefore);
    }
  }
  detail::setResolveEntriesForTesting({});
  EXPECT_EQ(proxy.requestLines(), std::vector<std::string>{"CONNECT far.test:" + port + " HTTP/1.1"});
}

// The same hosts are refused with a proxy and without, before any connection: no CONNECT reaches
// the proxy for them.
TEST_F(TLSTest, InternalRedirectsAreRefusedWithAndWithoutAProxy) {
  tls_.routes().Get("/go", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(req.get_param_value("to"), 302);
  });
  tls_.start();
  testing::forwardProxy proxy;
  const std::string targets[] = {
      "https://[::127.0.0.1]/",          // IPv4-compatible
      "https://[::ffff:0:7f00:1]/",      // IPv4-translated
      "https://[64:ff9b::a9fe:a9fe]/",   // NAT64 of 169.254.169.254
      "https://[64:ff9b:1::a:1]/",       // local-use NAT64
      "https://[2002:a9fe:a9fe::1]/",    // 6to4 of 169.254.169.254
      "https://[2001:0:7f00:1::1]/",     // Teredo
      "https://100.64.0.1/",             // shared address space
      "https://198.18.0.1/",             // benchmarking
      "https://192.0.0.1/",              // IETF protocol assignments
      "https://[fec0::1]/",              // site-local
      "https://localhost./",
      "https://api.localhost./",
      "https://127.0.0.1./",
      "https://0x7f.1./",
      "https://2130706433./",
  };
  for (const bool viaProxy : {false, true}) {
    std::map<std::string, std::optional<std::string>> vars{{"SSL_CERT_FILE", cert_.CertFile}};
    if (viaProxy) vars["HTTPS_PROXY"] = proxy.url();
    auto env = testing::clientEnv(vars);
    for (const auto& target : targets) {
      SCOPED_TRACE(target + (viaProxy ? " through a proxy" : " directly"));
      auto res = send({.URL = tls_.url("/go?to=" + queryEscape(target)), .PublicRedirectsOnly = true});
      ASSERT_FALSE(res);
      EXPECT_TRUE(res.error().text().ends_with("\": redirect refused: internal address")) << res.error().text();
    }
  }
  EXPECT_EQ(proxy.requestLines(), std::vector<std::string>{});
}

// Once a redirect leads from https to plain http, the credentials stay behind for that hop and
// every later one, even on the first host and even back on https.
TEST_F(TLSTest, NoCredentialsOverPlainHTTP) {
  loopbackServer plain;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> seen;  // path, Authorization
  // Ports are known only once both servers run, so the next URL is made when the hop is served.
  auto hop = [&](const loopbackServer* to, std::string path) {
    return [&, to, path](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex);
        seen.emplace_back(req.path, req.has_header("Authorization") ? req.get_header_value("Authorization") : "<none>");
      }
      if (to == nullptr) {
        res.set_content("end", "text/plain");
      } else {
        res.status = 307;
        res.set_header("Location", to->url(path));
      }
    };
  };
  plain.routes().Post("/b", hop(&tls_, "/c"));
  plain.start();
  tls_.routes().Post("/a", hop(&plain, "/b"));
  tls_.routes().Post("/c", hop(nullptr, ""));
  tls_.start();
  auto env = testing::clientEnv({{"SSL_CERT_FILE", cert_.CertFile}});

  auto res = send({.Method = "POST",
                   .URL = tls_.url("/a"),
                   .Headers = {{"Authorization", "Bearer t"}, {"Cookie", "c=1"}},
                   .Body = "x"});
  ASSERT_OK(res);
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"/a", "Bearer t"}, {"/b", "<none>"}, {"/c", "<none>"}}));
}

// A peer that accepts the connection and never answers the handshake is given up after the
// handshake limit, well before the overall limit; a handshake that completes lets the request
// wait for a slow answer as long as the overall limit allows, on a new and on a reused
// connection alike.
TEST_F(TLSTest, HandshakeLimit) {
  testing::socketServer silent([](int, const std::atomic<bool>& stopping) {
    while (!stopping) std::this_thread::sleep_for(20ms);
  });
  tls_.routes().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    tls_.pause(1500ms);
    res.set_content("late", "text/plain");
  });
  tls_.start();
  auto env = testing::clientEnv({{"SSL_CERT_FILE", cert_.CertFile}});

  const std::string url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/x";
  auto start = std::chrono::steady_clock::now();
  auto res = send({.URL = url, .Timeout = 20s, .HandshakeTimeout = 1s});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_THAT(res, failsWith("Get \"" + url + "\": TLS handshake timeout"));
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 3s);

  for (const char* connection : {"new", "reused"}) {
    SCOPED_TRACE(connection);
    auto slow = send({.URL = tls_.url("/slow"), .Timeout = 20s, .HandshakeTimeout = 1s});
    ASSERT_OK(slow);
    EXPECT_EQ(slow->Body, "late");
  }
}

}  // namespace
}  // namespace sarnik::http
