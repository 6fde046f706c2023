#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "platform/http/detail.h"
#include "platform/http/http.h"
#include "platform/http/testing/loopback.h"
#include "tests/support/temp_dir.h"
#include "platform/error/testing/matchers.h"

namespace sarnik::http {
namespace {

using testing::loopbackServer;

class TlsTest : public ::testing::Test {
 protected:
  testing_support::tempDir dir_;
  testing::certificate cert_ = testing::makeCertificate(dir_.path());
  testing_support::envGuard clean_ = testing::cleanEnv();
  loopbackServer tls_{cert_};
};

TEST_F(TlsTest, VerifiesAgainstTheRootsFromTheEnvironment) {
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

TEST_F(TlsTest, FindsTheSystemRootsOrSaysWhereItLooked) {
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
  testing_support::tempDir otherDir;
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
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().text(), r.Error);
    }
  }
}

TEST_F(TlsTest, NoRefererFromHttpsToHttp) {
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

}  // namespace
}  // namespace sarnik::http
