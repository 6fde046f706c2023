#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/http/detail.h"
#include "platform/http/http.h"
#include "platform/http/testing/loopback.h"
#include "tests/support/temp_dir.h"
#include "platform/error/testing/matchers.h"

namespace sarnik::http {
namespace {

using testing::forwardProxy;
using testing::loopbackServer;

TEST(NoProxy, Matching) {
  struct row {
    std::string List, Host, Port;
    bool Match;
  } rows[] = {
      {"", "example.com", "443", false},
      {"*", "example.com", "443", true},
      {"example.com", "example.com", "443", true},
      {"example.com", "api.example.com", "443", true},
      {"example.com", "badexample.com", "443", false},
      {".example.com", "api.example.com", "443", true},
      {".example.com", "example.com", "443", false},
      {"*.example.com", "x.y.example.com", "80", true},
      {"example.com:8080", "example.com", "8080", true},
      {"example.com:8080", "example.com", "443", false},
      {" other.org , Example.COM ", "example.com", "443", true},
      {"other.org,,", "example.com", "443", false},
      {"10.0.0.0/8", "10.1.2.3", "80", true},
      {"10.0.0.0/8", "11.0.0.1", "80", false},
      {"10.0.0.0/8", "ten.example", "80", false},
      // A prefix length beyond any address, also one that wraps to 8 in 32 bits, matches nothing.
      {"10.0.0.0/33", "10.1.2.3", "80", false},
      {"10.0.0.0/4294967304", "10.1.2.3", "80", false},
      {"10.0.0.0/99999999999999999999999", "10.1.2.3", "80", false},
      {"192.168.1.5", "192.168.1.5", "80", true},
      {"192.168.1.5", "192.168.1.50", "80", false},
      {"[2001:db8::1]:443", "2001:db8::1", "443", true},
      {"2001:db8::/32", "2001:db8::5", "443", true},
      {"2001:db8::/32", "2001:db9::5", "443", false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(detail::noProxyMatches(r.List, r.Host, r.Port), r.Match) << r.List << " vs " << r.Host << ":" << r.Port;
  }
}

TEST(NoProxy, LoopbackHosts) {
  for (std::string_view host : {"localhost", "LocalHost", "127.0.0.1", "127.200.0.9", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(detail::isLoopback(host)) << host;
  }
  for (std::string_view host : {"128.0.0.1", "localhost.example.org", "example.com", "::2", "10.0.0.1"}) {
    EXPECT_FALSE(detail::isLoopback(host)) << host;
  }
}

TEST(ProxyChoice, FromTheEnvironmentRecord) {
  detail::environment both;
  both.HTTPProxy = "plain.proxy:3128";
  both.HTTPSProxy = "https://secure.proxy:8443";
  both.NoProxy = "intranet.example";
  detail::environment cgiUpper = both;
  cgiUpper.CGI = true;
  cgiUpper.HTTPProxyUpper = true;
  detail::environment cgiLower = both;
  cgiLower.CGI = true;

  struct row {
    const detail::environment* Env;
    std::string Scheme, Host, Want;  // Want "!" means an error
  } rows[] = {
      {&both, "http", "api.example.org", "http://plain.proxy:3128"},
      {&both, "https", "api.example.org", "https://secure.proxy:8443"},
      {&both, "https", "wiki.intranet.example", ""},
      {&both, "https", "127.0.0.1", ""},
      {&both, "http", "localhost", ""},
      {&cgiUpper, "http", "api.example.org", "!"},
      {&cgiUpper, "https", "api.example.org", "https://secure.proxy:8443"},
      {&cgiUpper, "http", "localhost", ""},
      {&cgiLower, "http", "api.example.org", "http://plain.proxy:3128"},
  };
  for (const auto& r : rows) {
    auto got = detail::proxyFor(*r.Env, r.Scheme, r.Host, r.Scheme == "https" ? "443" : "80");
    if (r.Want == "!") {
      EXPECT_FALSE(got) << r.Scheme << "://" << r.Host;
    } else {
      ASSERT_OK(got);
      EXPECT_EQ(*got, r.Want) << r.Scheme << "://" << r.Host;
    }
  }
}

// far.test is a made-up name: the proxies send every tunnel to 127.0.0.1, and a direct
// request reaches the loopback server through the client's resolve entries.
class ProxyTest : public ::testing::Test {
 protected:
  support::testing::envGuard clean_ = testing::cleanEnv();
  forwardProxy upper_, lower_;
  loopbackServer plain_;

  void SetUp() override {
    plain_.routes().Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
    plain_.start();
    detail::setResolveEntriesForTesting({"far.test:" + std::to_string(plain_.port()) + ":127.0.0.1"});
  }
  void TearDown() override { detail::setResolveEntriesForTesting({}); }
  std::string viaProxy(const std::string& url) { return "via proxy: GET " + url + " HTTP/1.1"; }
};

TEST_F(ProxyTest, HTTPRequestsAndTheirExceptions) {
  const std::string far = plain_.url("/x", "far.test");
  const std::string up = upper_.url(), low = lower_.url();
  struct row {
    std::string Name;
    std::map<std::string, std::optional<std::string>> Env;
    std::string URL, Want;  // Want "!" means an error
  } rows[] = {
      {"upper", {{"HTTP_PROXY", up}}, far, viaProxy(far)},
      {"lower", {{"http_proxy", low}}, far, viaProxy(far)},
      {"no_proxy names the host", {{"HTTP_PROXY", up}, {"no_proxy", "far.test"}}, far, "direct"},
      {"NO_PROXY names the domain", {{"HTTP_PROXY", up}, {"NO_PROXY", ".test"}}, far, "direct"},
      {"NO_PROXY *", {{"HTTP_PROXY", up}, {"NO_PROXY", "*"}}, far, "direct"},
      {"loopback address", {{"HTTP_PROXY", up}}, plain_.url("/x"), "direct"},
      {"localhost", {{"HTTP_PROXY", up}}, plain_.url("/x", "localhost"), "direct"},
      {"https proxy only", {{"HTTPS_PROXY", up}}, far, "direct"},
      {"CGI with HTTP_PROXY", {{"HTTP_PROXY", up}, {"REQUEST_METHOD", "GET"}}, far, "!"},
      {"CGI with http_proxy", {{"http_proxy", low}, {"REQUEST_METHOD", "GET"}}, far, viaProxy(far)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    auto env = testing::clientEnv(r.Env);
    auto res = send({.URL = r.URL});
    if (r.Want == "!") {
      ASSERT_FALSE(res);
      EXPECT_TRUE(res.error().text().starts_with("Get \"" + far + "\": refusing to use HTTP_PROXY"))
          << res.error().text();
    } else {
      ASSERT_OK(res);
      EXPECT_EQ(res->Body, r.Want);
    }
  }
}

TEST_F(ProxyTest, HttpsTunnelsThroughTheUpperCaseProxyFirst) {
  support::testing::tempDir dir;
  auto cert = testing::makeCertificate(dir.path());
  loopbackServer tls(cert);
  tls.routes().Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
  tls.start();
  const std::string url = tls.url("/ok", "far.test");
  const std::string connect = "CONNECT far.test:" + std::to_string(tls.port()) + " HTTP/1.1";

  {
    auto env = testing::clientEnv({{"HTTPS_PROXY", upper_.url()}, {"https_proxy", lower_.url()}, {"SSL_CERT_FILE", cert.CertFile}});
    auto res = send({.URL = url});
    ASSERT_OK(res);
    EXPECT_EQ(res->Body, "secure");
  }
  {
    auto env = testing::clientEnv({{"https_proxy", lower_.url()}, {"SSL_CERT_FILE", cert.CertFile}});
    auto res = send({.URL = url});
    ASSERT_OK(res);
  }
  EXPECT_EQ(upper_.requestLines(), std::vector<std::string>{connect});
  EXPECT_EQ(lower_.requestLines(), std::vector<std::string>{connect});
}

TEST_F(ProxyTest, EnvironmentIsReadOncePerProcess) {
  const std::string far = plain_.url("/x", "far.test");
  auto env = testing::clientEnv({{"HTTP_PROXY", upper_.url()}});
  auto first = send({.URL = far});
  ASSERT_OK(first);
  EXPECT_EQ(first->Body, viaProxy(far));

  unsetenv("HTTP_PROXY");  // not seen: the first request fixed the reading
  auto second = send({.URL = far});
  ASSERT_OK(second);
  EXPECT_EQ(second->Body, viaProxy(far));

  detail::resetEnvironmentForTesting();
  auto third = send({.URL = far});
  ASSERT_OK(third);
  EXPECT_EQ(third->Body, "direct");
}

}  // namespace
}  // namespace sarnik::http
