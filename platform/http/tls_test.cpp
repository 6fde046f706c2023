#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "platform/http/http.h"
#include "platform/http/loopback.h"

namespace sarnik::http {
namespace {

using testing::loopbackServer;
using testing::scopedEnv;

class TlsTest : public ::testing::Test {
 protected:
  testing::scratchDir dir_;
  testing::certificate cert_ = testing::makeCertificate(dir_.path());
  scopedEnv clean_ = testing::cleanEnv();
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
    scopedEnv env(r.Env);
    const std::string url = tls_.url("/ok", r.Host);
    auto res = send({.URL = url});
    if (r.Trusted) {
      ASSERT_TRUE(res) << res.error().text();
      EXPECT_EQ(res->Body, "secure");
    } else {
      ASSERT_FALSE(res);
      EXPECT_TRUE(res.error().text().starts_with("Get \"" + url + "\": ")) << res.error().text();
      EXPECT_NE(res.error().text().find("certificate"), std::string::npos) << res.error().text();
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
  scopedEnv env({{"SSL_CERT_FILE", cert_.CertFile}});

  ASSERT_TRUE(send({.URL = tls_.url("/to-plain?secret=1")}));
  ASSERT_TRUE(send({.URL = tls_.url("/to-tls?q=1#frag")}));
  std::lock_guard lock(mutex);
  EXPECT_EQ(referers, (std::vector<std::string>{"<none>", tls_.url("/to-tls?q=1")}));
}

}  // namespace
}  // namespace sarnik::http
