/*
 * Tests the HTTP client's send() against three kinds of local server: a route-based
 * loopbackServer, a rawServer that replies with fixed bytes, and a socketServer driven by a raw
 * socket function. In fixture tests, handlers wrapped by recorded() store each request in a
 * mutex-guarded recorder, and the test reads those records after send returns. The tests cover the
 * exact request sent on the wire, status line and reason phrase parsing, gzip decoding under a
 * body cap, redirect rules and credential dropping across hosts, reading bodies only for chosen
 * statuses, time limits, and the text and type of each error. Every test first takes a cleanEnv()
 * guard and holds it for its whole run.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/http/detail.h"
#include "platform/http/http.h"
#include "platform/http/testing/gzip.h"
#include "platform/http/testing/loopback.h"
#include "platform/error/testing/matchers.h"

namespace sarnik::http {
namespace {

using namespace std::chrono_literals;
using testing::gzipped;
using testing::loopbackServer;
using testing::rawServer;

// What a handler saw of one request.
struct seen {
  // Copied from the httplib request, so a record stays valid after the server has moved on.
  std::string Method, Path, Body;
  httplib::Headers Headers;
  std::string header(const std::string& name) const {
    auto it = Headers.find(name);
    return it == Headers.end() ? "<none>" : it->second;
  }
};

// Handlers run on server threads while the test thread reads, so every access to the list goes
// through the mutex.
class recorder {
 public:
  void add(const httplib::Request& r) {
    std::lock_guard lock(mutex_);
    seen_.push_back({r.method, r.path, r.body, r.headers});
  }
  // Returns a copy, so the caller can inspect it without holding the lock while the server keeps
  // adding.
  std::vector<seen> all() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<seen> seen_;
};

class ClientTest : public ::testing::Test {
 protected:
  // Members are built in declaration order and destroyed in reverse. The environment is therefore
  // clean before the server exists, and srv_ is torn down before rec_, whose handlers capture
  // this.
  support::testing::envGuard env_ = testing::cleanEnv();
  recorder rec_;
  loopbackServer srv_;

  // The handler with the request put on record first, so it is there before the answer leaves.
  httplib::Server::Handler recorded(httplib::Server::Handler h) {
    // Captures this and the wrapped handler by value; the record is added before h runs, so it is
    // in place before any response bytes leave.
    return [this, h](const httplib::Request& req, httplib::Response& res) {
      rec_.add(req);
      h(req, res);
    };
  }
  // Leaves the response as httplib made it; the tests expect status 200 and an empty body from it.
  static void none(const httplib::Request&, httplib::Response&) {}
};

// Each row pairs what is sent with the exact Content-Length, Content-Type and X-Custom values
// expected to arrive. A missing body gives no Content-Length on GET but "0" on POST, and two case
// variants of one name arrive as a single header carrying the later value.
TEST_F(ClientTest, SendsExactlyTheGivenMethodHeadersAndBody) {
  srv_.routes().Get("/echo", recorded(none));
  srv_.routes().Post("/echo", recorded(none));
  srv_.routes().Put("/echo", recorded(none));
  srv_.start();
  const std::string big(300'000, 'b');  // large enough that curl would otherwise ask for 100-continue

  struct row {
    std::string Method;
    std::optional<std::string> Body;
    std::vector<header> Headers;
    std::string ContentLength, ContentType, Custom;
  } rows[] = {
      {"GET", std::nullopt, {}, "<none>", "<none>", "<none>"},
      {"POST", std::nullopt, {}, "0", "<none>", "<none>"},
      {"POST", "{\"a\":1}", {{"Content-Type", "application/json"}}, "7", "application/json", "<none>"},
      {"POST", big, {}, "300000", "<none>", "<none>"},
      {"PUT", "x", {{"X-Custom", "first"}, {"x-custom", "second"}}, "1", "<none>", "second"},
  };
  for (const auto& r : rows) {
    // Labels each failure with the method and body size, for example "POST with 300000 bytes".
    SCOPED_TRACE(r.Method + " with " + std::to_string(r.Body ? r.Body->size() : 0) + " bytes");
    request req;
    req.Method = r.Method;
    req.URL = srv_.url("/echo");
    req.Body = r.Body;
    req.Headers = r.Headers;
    auto res = send(req);
    ASSERT_OK(res);
    EXPECT_EQ(res->Status, 200);
    // Requests are sent one after another and recorded before answering, so the last record
    // belongs to this send.
    seen s = rec_.all().back();
    EXPECT_EQ(s.Method, r.Method);
    // EXPECT_TRUE with the size is used instead of EXPECT_EQ so that a failure with the
    // 300000-byte row does not print the whole body.
    EXPECT_TRUE(s.Body == r.Body.value_or("")) << s.Body.size() << " bytes arrived";
    EXPECT_EQ(s.header("Content-Length"), r.ContentLength);
    EXPECT_EQ(s.header("Content-Type"), r.ContentType);
    EXPECT_EQ(s.header("X-Custom"), r.Custom);
    // The count proves that "X-Custom" and "x-custom" were merged and not sent twice.
    EXPECT_EQ(s.Headers.count("X-Custom"), r.Custom == "<none>" ? 0u : 1u);
    // Nothing of curl's own but its name as agent: no Accept, no Expect, never chunked.
    EXPECT_EQ(s.header("User-Agent"), std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version);
    EXPECT_EQ(s.header("Accept"), "<none>");
    EXPECT_EQ(s.header("Expect"), "<none>");
    EXPECT_EQ(s.header("Transfer-Encoding"), "<none>");
    // With no caller header, the client advertises gzip and decodes the answer itself (see the
    // gzip tests below).
    EXPECT_EQ(s.header("Accept-Encoding"), "gzip");
  }
}

// Caller values replace each default (agent, Accept and Accept-Encoding) and are not sent in
// addition to them.
TEST_F(ClientTest, CallerHeadersWinOverDefaults) {
  srv_.routes().Get("/h", recorded(none));
  srv_.start();
  request req;
  req.URL = srv_.url("/h");
  req.Headers = {{"User-Agent", "SarnikNode/1.9.1"}, {"Accept", "application/json"}, {"Accept-Encoding", "identity"}};
  ASSERT_TRUE(send(req));
  seen s = rec_.all().back();
  EXPECT_EQ(s.header("User-Agent"), "SarnikNode/1.9.1");
  EXPECT_EQ(s.header("Accept"), "application/json");
  EXPECT_EQ(s.header("Accept-Encoding"), "identity");
}

// The text is "<code> <reason>". The reason comes from the server as sent, spaces included, or
// else from reasonPhrase; 599 has no table entry, so it stays "599" alone.
TEST(StatusLine, TextAsSentOrFromTheTable) {
  auto env = testing::cleanEnv();
  struct row {
    std::string Answer;
    int Status;
    std::string Text;
  } rows[] = {
      {"HTTP/1.1 299 Whatever\r\nContent-Length: 0\r\n\r\n", 299, "299 Whatever"},
      {"HTTP/1.1 500 Oops  twice\r\nContent-Length: 0\r\n\r\n", 500, "500 Oops  twice"},
      {"HTTP/1.1 429\r\nContent-Length: 0\r\n\r\n", 429, "429 Too Many Requests"},
      {"HTTP/1.1 599\r\nContent-Length: 0\r\n\r\n", 599, "599"},
      // Interim answers are skipped; only the final one's line and headers are kept.
      {"HTTP/1.1 100 Continue\r\nX-Early: 1\r\n\r\nHTTP/1.1 201 Made\r\nX-Late: 2\r\nContent-Length: 0\r\n\r\n", 201,
       "201 Made"},
  };
  for (const auto& r : rows) {
    // Each row gets a new raw server that answers once with the scripted bytes.
    rawServer srv(r.Answer);
    // Designated initializer: every other request field keeps its default, so this is a GET.
    auto res = send({.URL = srv.url("/")});
    ASSERT_OK(res);
    EXPECT_EQ(res->Status, r.Status);
    EXPECT_EQ(res->StatusText, r.Text);
    // X-Early appears only in the interim 100 answer, so it must be absent for every row, not just
    // the last.
    EXPECT_FALSE(res->headerValue("X-Early"));
  }
  // Two case variants of one header name: a lookup ignores case and returns the first value, "2".
  rawServer srv("HTTP/1.1 201 Made\r\nX-Late: 2\r\nx-late: 3\r\nContent-Length: 2\r\n\r\nok");
  auto res = send({.URL = srv.url("/")});
  ASSERT_OK(res);
  EXPECT_EQ(res->headerValue("X-LATE"), "2");
  EXPECT_EQ(res->Body, "ok");
}

// A code with no table entry, such as 299, yields an empty phrase, which callers see as a bare
// number.
TEST(StatusLine, ReasonPhrases) {
  std::pair<int, std::string_view> rows[] = {{200, "OK"},
                                             {403, "Forbidden"},
                                             {422, "Unprocessable Content"},
                                             {429, "Too Many Requests"},
                                             {500, "Internal Server Error"},
                                             {511, "Network Authentication Required"},
                                             {299, ""}};
  // The streamed code names the failing row.
  for (auto [code, phrase] : rows) EXPECT_EQ(detail::reasonPhrase(code), phrase) << code;
}

TEST_F(ClientTest, GzipIsDecodedAndTheCapCountsDecodedBytes) {
  const std::string text(100'000, 'a');
  srv_.routes().Get("/gz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    // 100000 repeated bytes compress to much less than the caps below, so they only take effect if
    // decoded bytes are counted.
    res.set_content(gzipped(text, Z_BEST_COMPRESSION), "application/octet-stream");
  });
  srv_.start();

  // A 1 MiB cap is far above the decoded 100000 bytes, so the whole text arrives.
  auto whole = send({.URL = srv_.url("/gz"), .MaxBodyBytes = 1 << 20});
  ASSERT_OK(whole);
  EXPECT_EQ(whole->Body, text);
  EXPECT_FALSE(whole->headerValue("Content-Encoding"));  // describes the body no longer
  // Content-Length is also dropped, since it gave the compressed size.
  EXPECT_FALSE(whole->headerValue("Content-Length"));

  // A cap equal to the decoded size is not exceeded: the limit is inclusive.
  auto exact = send({.URL = srv_.url("/gz"), .MaxBodyBytes = 100'000, .FailWhenTooLarge = true});
  ASSERT_OK(exact);
  EXPECT_EQ(exact->Body.size(), 100'000u);

  // Without FailWhenTooLarge, an oversized body is cut to exactly the cap and the call still
  // succeeds.
  auto cut = send({.URL = srv_.url("/gz"), .MaxBodyBytes = 1000});
  ASSERT_OK(cut);
  EXPECT_EQ(cut->Body, std::string(1000, 'a'));

  // One byte under the decoded size, with FailWhenTooLarge set, the call fails with bodyTooLarge
  // carrying the limit.
  auto failed = send({.URL = srv_.url("/gz"), .MaxBodyBytes = 99'999, .FailWhenTooLarge = true});
  ASSERT_FALSE(failed);
  const auto* tooLarge = failed.error().find<bodyTooLarge>();
  ASSERT_NE(tooLarge, nullptr);
  EXPECT_EQ(tooLarge->Limit, 99'999u);
  // The method is printed as "Get", then the quoted URL, then the cause under a "reading body:"
  // prefix.
  EXPECT_EQ(failed.error().text(),
            "Get \"" + srv_.url("/gz") + "\": reading body: answer body larger than 99999 bytes");
}

// An endless gzip stream of zeros: each repeated block inflates to 1 MiB. A client that does
// not stop at its cap never finishes.
TEST_F(ClientTest, GzipBombStopsAtTheCap) {
  // Zero initialization leaves zalloc, zfree and opaque null, which tells zlib to use its default
  // allocator.
  z_stream z{};
  // Window bits 15 + 16 make deflate write a gzip wrapper instead of a zlib one; memLevel 9 is the
  // maximum.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  const std::string zeros(1 << 20, '\0');
  // Each call deflates 1 MiB of zeros with Z_SYNC_FLUSH, so the output ends on a byte boundary and
  // can be sent as an independent piece. The 64 KiB buffer is assumed to be enough, and avail_out
  // tells how much of it went unused.
  auto block = [&] {
    std::string out(1 << 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(zeros.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_SYNC_FLUSH);
    out.resize(out.size() - z.avail_out);
    return out;
  };
  // Shared with the server, whose writer may still run after the client has hung up.
  const auto head = std::make_shared<const std::string>(block());
  const auto steady = std::make_shared<const std::string>(block());
  ASSERT_EQ(block(), *steady);  // once the window is all zeros every block is the same
  // The stream is never finished, so no gzip trailer is ever produced and the body has no end.
  deflateEnd(&z);

  srv_.routes().Get("/bomb", [this, head, steady](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_chunked_content_provider(
        "application/octet-stream", [this, head, steady](size_t offset, httplib::DataSink& sink) {
          // Offset 0 is the start of the body and gets the header block; every later call repeats
          // the same steady block.
          const std::string& part = offset == 0 ? *head : *steady;
          // Returning false ends the response once the server is stopping or a write fails because
          // the client has closed the connection.
          return !srv_.stopping() && sink.write(part.data(), part.size());
        });
  });
  srv_.start();

  for (bool fail : {false, true}) {
    auto start = std::chrono::steady_clock::now();
    // The 10 s timeout is far beyond the 2 s bound checked below, so only the 4 MiB cap (four
    // blocks) can end the transfer in time.
    auto res = send({.URL = srv_.url("/bomb"), .Timeout = 10s, .MaxBodyBytes = 4 << 20, .FailWhenTooLarge = fail});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 2s);
    if (fail) {
      ASSERT_FALSE(res);
      EXPECT_NE(res.error().find<bodyTooLarge>(), nullptr) << res.error().text();
    } else {
      ASSERT_OK(res);
      // Without FailWhenTooLarge the result is the first 4 MiB of zeros, cut exactly at the cap.
      EXPECT_EQ(res->Body, std::string(4 << 20, '\0'));
    }
  }
}

TEST_F(ClientTest, RedirectMethodAndBodyByCode) {
  srv_.routes().Post(R"(/from/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    // The status is taken from the path, so "/from/307" answers 307.
    res.status = std::stoi(req.matches[1]);
    res.set_header("Location", "/to");
  });
  srv_.routes().Get("/to", recorded(none));
  srv_.routes().Post("/to", recorded(none));
  srv_.start();

  struct row {
    int Code;
    std::string Method, Body;
  } rows[] = {{301, "GET", ""}, {302, "GET", ""}, {303, "GET", ""}, {307, "POST", "payload"}, {308, "POST", "payload"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Code);
    auto res = send({.Method = "POST", .URL = srv_.url("/from/" + std::to_string(r.Code)), .Body = "payload"});
    ASSERT_OK(res);
    EXPECT_EQ(res->StatusText, "200 OK");
    seen s = rec_.all().back();
    EXPECT_EQ(s.Path, "/to");
    EXPECT_EQ(s.Method, r.Method);
    EXPECT_EQ(s.Body, r.Body);
    // A GET that follows a redirect carries no Content-Length; a resent body has length 7, which
    // is the size of "payload".
    EXPECT_EQ(s.header("Content-Length"), r.Body.empty() ? "<none>" : "7");
  }
}

TEST_F(ClientTest, HeadStaysHeadAndMissingLocationIsTheAnswer) {
  srv_.routes().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/there");
  });
  srv_.routes().Get("/there", recorded(none));
  srv_.routes().Get("/nowhere", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_content("no location", "text/plain");
  });
  srv_.start();

  // HEAD is not turned into GET across the 302, and the final answer is the 200 from /there.
  auto head = send({.Method = "HEAD", .URL = srv_.url("/moved")});
  ASSERT_OK(head);
  EXPECT_EQ(head->Status, 200);
  EXPECT_EQ(rec_.all().back().Method, "HEAD");
  EXPECT_EQ(rec_.all().back().Path, "/there");

  // A 302 without a Location header is not followed: it becomes the result, body included.
  auto stay = send({.URL = srv_.url("/nowhere")});
  ASSERT_OK(stay);
  EXPECT_EQ(stay->StatusText, "302 Found");
  EXPECT_EQ(stay->Body, "no location");
}

TEST_F(ClientTest, TenRedirectsAreFollowedTheEleventhFails) {
  srv_.routes().Get(R"(/chain/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    // Path 0 ends the chain with a 200 and the body "end".
    if (n == 0) return res.set_content("end", "text/plain");
    res.status = 302;
    res.set_header("Location", "../chain/" + std::to_string(n - 1));  // relative, resolved by the client
  });
  srv_.start();

  // Reaching /chain/0 from /chain/10 takes exactly ten redirects, which is the allowed number.
  auto ten = send({.URL = srv_.url("/chain/10")});
  ASSERT_OK(ten);
  EXPECT_EQ(ten->Body, "end");

  // From /chain/11, ten redirects lead to /chain/1. Its 302 to /chain/0 would be the eleventh, so
  // the error names /chain/0 as the URL that was not fetched.
  auto eleven = send({.URL = srv_.url("/chain/11")});
  ASSERT_FALSE(eleven);
  EXPECT_THAT(eleven, failsWith("Get \"" + srv_.url("/chain/0") + "\": stopped after 10 redirects"));
}

// api.test, sub.api.test and other.test all lead to the loopback server.
TEST_F(ClientTest, CredentialsFollowOnlyTheFirstHostAndItsSubdomains) {
  // Each hop records the request and answers 307, so the method and body are resent to the next
  // URL.
  auto hop = [&](const std::string& next) {
    return recorded([next](const httplib::Request&, httplib::Response& res) {
      res.status = 307;
      res.set_header("Location", next);
    });
  };
  // The port is only known after start, and the resolve entries below need it.
  srv_.start();
  const std::string port = std::to_string(srv_.port());
  // Entries take the form "name:port:address" and send all three test names to 127.0.0.1.
  detail::setResolveEntriesForTesting({"api.test:" + port + ":127.0.0.1", "sub.api.test:" + port + ":127.0.0.1",
                             "other.test:" + port + ":127.0.0.1"});
  srv_.routes().Post("/a", hop(srv_.url("/b", "sub.api.test")));
  srv_.routes().Post("/b", hop(srv_.url("/c", "other.test")));
  srv_.routes().Post("/c", hop(srv_.url("/d", "api.test")));
  srv_.routes().Post("/d", recorded([](const httplib::Request&, httplib::Response& res) {
    res.set_content("done", "text/x");
  }));

  request req;
  req.Method = "POST";
  req.URL = srv_.url("/a", "api.test");
  req.Body = "b";
  req.Headers = {{"Authorization", "Bearer t"}, {"Cookie", "c=1"}, {"Proxy-Authorization", "Basic x"},
                 {"X-Keep", "k"}};
  auto res = send(req);
  // Cleared right after send and before any ASSERT can leave the test, so the names do not leak
  // into later tests.
  detail::setResolveEntriesForTesting({});
  ASSERT_OK(res);
  EXPECT_EQ(res->Body, "done");

  // Authorization survives the hop to sub.api.test but is dropped at other.test, and it is not
  // restored on the return to api.test. Referer is always the URL of the hop before.
  struct row {
    std::string Path, Host, Authorization, Referer;
  } want[] = {{"/a", "api.test", "Bearer t", "<none>"},
              {"/b", "sub.api.test", "Bearer t", srv_.url("/a", "api.test")},
              {"/c", "other.test", "<none>", srv_.url("/b", "sub.api.test")},
              {"/d", "api.test", "<none>", srv_.url("/c", "other.test")}};
  auto got = rec_.all();
  // Exactly four requests arrived: one per hop plus the final one.
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].Path);
    EXPECT_EQ(got[i].Path, want[i].Path);
    EXPECT_EQ(got[i].header("Host"), want[i].Host + ":" + port);
    EXPECT_EQ(got[i].header("Authorization"), want[i].Authorization);
    // Cookie and Proxy-Authorization follow the same rule as Authorization.
    EXPECT_EQ(got[i].header("Cookie"), want[i].Authorization == "<none>" ? "<none>" : "c=1");
    EXPECT_EQ(got[i].header("Proxy-Authorization"), want[i].Authorization == "<none>" ? "<none>" : "Basic x");
    EXPECT_EQ(got[i].header("Referer"), want[i].Referer);
    // Other headers and the body go along on every hop.
    EXPECT_EQ(got[i].header("X-Keep"), "k");
    EXPECT_EQ(got[i].Body, "b");
  }
}

TEST_F(ClientTest, BodiesOfOtherStatusesAreNotReadWhenOnlyOneIsWanted) {
  // An endless body behind a 404: reading it would end at the time limit, not with the status.
  testing::socketServer endless([](int fd, const std::atomic<bool>& stopping) {
    // If no request head can be read, the function just returns.
    if (testing::readRequestHead(fd).empty()) return;
    // Each chunk is 10 bytes, hex "a", sent every 10 ms until the server stops, so the body never
    // ends.
    if (!testing::writeAll(fd, "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
    while (!stopping && testing::writeAll(fd, "a\r\nnot found \r\n")) std::this_thread::sleep_for(10ms);
  });
  srv_.routes().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/file");
    res.set_content(std::string(100'000, 'r'), "text/plain");
  });
  srv_.routes().Get("/file", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("release", "application/octet-stream");
  });
  srv_.start();

  auto start = std::chrono::steady_clock::now();
  const std::string missingURL = "http://127.0.0.1:" + std::to_string(endless.port()) + "/missing";
  // The 5 s timeout is more than twice the 2 s bound checked next, so a fast return shows that the
  // 404 body was skipped and not read until the time limit.
  auto missing = send({.URL = missingURL, .Timeout = 5s, .BodyOnlyForStatus = 200});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_EQ(missing->StatusText, "404 Not Found");
  EXPECT_EQ(missing->Body, "");

  // The 302's 100000-byte body is not read either, and the redirect is still followed to the 200,
  // whose body is kept.
  auto file = send({.URL = srv_.url("/moved"), .BodyOnlyForStatus = 200});
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(file->Status, 200);
  EXPECT_EQ(file->Body, "release");
}

// The status decides as soon as the headers are in: a body that would not be read is not
// waited for, even when the server holds back its first byte.
TEST_F(ClientTest, BodyOnlyForSuccessDecidesAtTheHeaders) {
  // Each server sends only its head and then holds the connection open, sending no body at all.
  const auto silent = [](std::string head) {
    return [head](int fd, const std::atomic<bool>& stopping) {
      if (testing::readRequestHead(fd).empty() || !testing::writeAll(fd, head)) return;
      while (!stopping) std::this_thread::sleep_for(10ms);
    };
  };
  // Promises 1000 body bytes that never come; the server below promises chunked data that never
  // comes.
  testing::socketServer tooMany(silent("HTTP/1.1 429 Too Many Requests\r\nContent-Length: 1000\r\n\r\n"));
  testing::socketServer unavailable(silent("HTTP/1.1 503 Service Unavailable\r\nTransfer-Encoding: chunked\r\n\r\n"));
  srv_.routes().Get("/partial", [](const httplib::Request&, httplib::Response& res) {
    res.status = 203;
    res.set_content("kept", "text/plain");
  });
  srv_.start();
  struct row {
    std::string URL, StatusText, Body;
  } rows[] = {
      {"http://127.0.0.1:" + std::to_string(tooMany.port()) + "/q", "429 Too Many Requests", ""},
      {"http://127.0.0.1:" + std::to_string(unavailable.port()) + "/q", "503 Service Unavailable", ""},
      {srv_.url("/partial"), "203 Non-Authoritative Information", "kept"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.URL);
    auto start = std::chrono::steady_clock::now();
    // Any wait for these bodies would hit the 20 s timeout, well past the 2 s bound.
    auto res = send({.URL = r.URL, .Timeout = 20s, .BodyOnlyForSuccess = true});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ASSERT_OK(res);
    EXPECT_EQ(res->StatusText, r.StatusText);
    EXPECT_EQ(res->Body, r.Body);
  }
}

TEST_F(ClientTest, TimeLimitAwaitingHeadersAndReadingBodyReadDifferently) {
  srv_.routes().Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
    // Holds back the headers past the 1 s limit; pause ends early once the server stops.
    srv_.pause(5s);
    res.set_content("late", "text/plain");
  });
  srv_.routes().Get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
    // Sends one byte every 300 ms with no end, so the limit always expires while the body is being
    // read.
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      srv_.pause(300ms);
      return !srv_.stopping() && sink.write("x", 1);
    });
  });
  // Each hop alone fits in the limit; together they do not.
  srv_.routes().Get("/slow-hop", [&](const httplib::Request&, httplib::Response& res) {
    srv_.pause(700ms);
    res.status = 302;
    res.set_header("Location", "/slow-end");
  });
  srv_.routes().Get("/slow-end", [&](const httplib::Request&, httplib::Response& res) {
    srv_.pause(700ms);
    res.set_content("end", "text/plain");
  });
  srv_.start();

  struct row {
    std::string Path, ErrorURLPath, Cause;
  } rows[] = {
      {"/silent", "/silent", "request canceled (client time limit exceeded while awaiting headers)"},
      {"/trickle", "/trickle",
       "reading body: time limit exceeded (client time limit or cancellation while reading body)"},
      {"/slow-hop", "/slow-end", "request canceled (client time limit exceeded while awaiting headers)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Path);
    auto start = std::chrono::steady_clock::now();
    // The 1 s limit covers the whole send across redirects, which is why the slow-hop row fails on
    // /slow-end: 700 ms plus 700 ms exceeds it.
    auto res = send({.URL = srv_.url(r.Path), .Timeout = 1s});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(res);
    EXPECT_THAT(res, failsWith("Get \"" + srv_.url(r.ErrorURLPath) + "\": " + r.Cause));
    // A server silent until the limit gave no answer; one cut off in its body did.
    const auto* failure = res.error().find<transportFailure>();
    // NoAnswer is true for /silent and /slow-hop and false for /trickle, whose headers had
    // arrived.
    EXPECT_EQ(failure != nullptr && failure->NoAnswer, r.Path != "/trickle");
    // The lower bound shows the limit is not cut short.
    EXPECT_GE(took, 900ms);
    // Well before the 5 s the silent server waits (and the endless trickle), with headroom for
    // sanitizer builds on a busy machine.
    EXPECT_LT(took, 3500ms);
  }
}

TEST(RequestErrors, SchemeParseAndConnect) {
  auto env = testing::cleanEnv();
  int closedPort;
  {
    // The server is started and then destroyed when the block ends, leaving a port that was in use
    // a moment ago and is now closed.
    loopbackServer gone;
    gone.start();
    closedPort = gone.port();
  }
  const std::string refused = "http://127.0.0.1:" + std::to_string(closedPort) + "/x";
  struct row {
    std::string Method, URL, Text;
  } rows[] = {
      {"POST", "localhost:8080/api/v1/nodes", "Post \"localhost:8080/api/v1/nodes\": unsupported protocol scheme \"localhost\""},
      {"GET", "/relative", "Get \"/relative\": unsupported protocol scheme \"\""},
      {"GET", "ftp://example.org/x", "Get \"ftp://example.org/x\": unsupported protocol scheme \"ftp\""},
      {"GET", "http://[::1/x", "parse \"http://[::1/x\": bad IPv6 address"},
      {"GET", "http://host:99999/", "parse \"http://host:99999/\": port number was not a decimal number between 0 and 65535"},
  };
  // Every scheme and parse error is a requestRefused, raised before any connection is made.
  for (const auto& r : rows) {
    auto res = send({.Method = r.Method, .URL = r.URL});
    ASSERT_FALSE(res);
    EXPECT_THAT(res, failsWith(r.Text));
    EXPECT_NE(res.error().find<requestRefused>(), nullptr);
  }
  // A lowercase "delete" still appears as "Delete" in the error prefix, just as "POST" appears as
  // "Post".
  auto res = send({.Method = "delete", .URL = refused});
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().text().starts_with("Delete \"" + refused + "\": ")) << res.error().text();
  const auto* failure = res.error().find<transportFailure>();
  ASSERT_NE(failure, nullptr);
  // A refused connection never got an answer, so NoAnswer is set.
  EXPECT_TRUE(failure->NoAnswer);
}

TEST_F(ClientTest, HeaderValuesThatCouldEndTheLineAreRefusedUnsent) {
  srv_.routes().Get("/x", recorded(none));
  srv_.start();
  const std::string url = srv_.url("/x");
  // CR LF, a bare LF and an embedded NUL; the NUL case is built with an explicit length of 3 so
  // that its NUL byte is kept.
  for (const std::string& bad : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    // Accept is valid and comes first, so the error must name the header that is actually bad.
    auto res = send({.URL = url, .Headers = {{"Accept", "*/*"}, {"User-Agent", bad}}});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text(), "Get \"" + url + "\": value of header \"User-Agent\" holds CR, LF or NUL");
    EXPECT_NE(res.error().find<requestRefused>(), nullptr);
  }
  // A bad header name gets its own message, without quoting the name.
  auto res = send({.URL = url, .Headers = {{"X-A\r\nB", "1"}}});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "Get \"" + url + "\": invalid header name");
  // No check let any request through: the server recorded nothing.
  EXPECT_TRUE(rec_.all().empty());
}

TEST(RequestErrors, BodyReadFailureKeepsTheURLOutOfItsPayload) {
  auto env = testing::cleanEnv();
  // The headers promise 100 bytes but only 10 follow before the connection closes, which leaves 90
  // remaining.
  rawServer cut("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
  const std::string url = cut.url("/works?api_key=secret");
  auto res = send({.URL = url});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "Get \"" + url + "\": reading body: transfer closed with 90 bytes remaining to read");
  const auto* failure = res.error().find<bodyReadFailure>();
  ASSERT_NE(failure, nullptr);
  // The failure's own text holds no URL; only the outer error adds it, so the query string stays
  // out of the payload.
  EXPECT_EQ(failure->text(), "reading body: transfer closed with 90 bytes remaining to read");
  // The status and its text are kept on the failure even though the body was lost.
  EXPECT_EQ(failure->Status, 200);
  EXPECT_EQ(failure->StatusText, "200 OK");
}

}  // namespace
}  // namespace sarnik::http
