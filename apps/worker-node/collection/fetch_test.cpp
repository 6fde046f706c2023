// The page fetchers against loopback stand-ins of the sources: exact requests, every error
// text, the rate-limit waits (with the sleep replaced), the 8 MiB window and hostile answers.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "apps/worker-node/collection/collection.h"
#include "apps/worker-node/collection/page.h"
#include "apps/worker-node/collection/testing/source_server.h"
#include "apps/worker-node/version.h"
#include "platform/http/detail.h"

namespace sarnik {
namespace {

using namespace std::chrono_literals;
using collection::testing::sourceAnswer;
using collection::testing::sourceServer;

using fetcher = std::function<Result<pageResult>(std::string_view, collectionTask, const fetchOptions&)>;

// The fetch's error text, empty for a page.
std::string errorText(const Result<pageResult>& page) { return page ? "" : page.error().text(); }

// One fetch of a table: what the source answers, and the error that ends it.
struct fetchCase {
  const char* Name;
  fetcher Fetch;
  std::string Path;
  collectionTask Task;
  sourceAnswer Answer;
  std::string Error;  // empty: the fetch succeeds with one record
};

const fetcher openAlex = [](std::string_view u, collectionTask t, const fetchOptions& o) {
  return fetchOpenAlexPage(u, std::move(t), o);
};
const fetcher crossref = [](std::string_view u, collectionTask t, const fetchOptions& o) {
  return fetchCrossrefPage(u, std::move(t), o);
};
const fetcher jsonSource = [](std::string_view u, collectionTask t, const fetchOptions& o) {
  return fetchJSONSourcePage(u, std::move(t), o);
};
const fetcher arxiv = [](std::string_view u, collectionTask t, const fetchOptions& o) {
  return fetchArxivPage(u, std::move(t), o);
};

const std::string select =
    "select=id%2Cdoi%2Ctitle%2Cabstract_inverted_index%2Cpublication_date%2Ccited_by_count%2Cauthorships%2C"
    "updated_date%2Clanguage%2Ctype%2Ctopics%2Cprimary_topic%2Creferenced_works";

std::string libcurlAgent() { return std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version; }

class FetchTest : public ::testing::Test {
 protected:
  support::testing::envGuard env_ = http::testing::cleanEnv();
  sourceServer src_;
  std::vector<int64_t> sleeps_;
  fetchOptions opt_{.Timeout = 45s, .Sleep = [this](int64_t s) { sleeps_.push_back(s); }};

  // Serves answers at path, fetches, and returns the page.
  Result<pageResult> fetch(const fetcher& f, const std::string& path, std::vector<sourceAnswer> answers,
                           const collectionTask& task) {
    src_.answer(path, std::move(answers));
    return f(src_.url(path), task, opt_);
  }
};

TEST_F(FetchTest, RequestsAreExactlyTheTasks) {
  src_.start();
  const std::string v = versionString();
  struct row {
    const char* Name;
    fetcher Fetch;
    std::string Path, Answer;
    collectionTask Task;
    std::string Target, Agent;
  } rows[] = {
      {"openalex, every field", openAlex, "/works", "{}",
       {.Source = "openalex", .Query = "deep learning", .Filter = "from_publication_date:2020-01-01", .Cursor = "*",
        .PerPage = 200, .OpenAlexMailto = "ops@example.org", .OpenAlexAPIKey = "k&1"},
       "/works?api_key=k%261&cursor=%2A&filter=from_publication_date%3A2020-01-01&mailto=ops%40example.org"
       "&per-page=200&search=deep+learning&" + select,
       "SarnikNode/" + v + " (ops@example.org)"},
      {"openalex, nothing set", openAlex, "/works", "{}", {.PerPage = -5}, "/works?cursor=&per-page=-5&" + select,
       "SarnikNode/" + v + " ()"},
      {"crossref, every field", crossref, "/works", "{}",
       {.Source = "crossref", .Query = "q x", .Filter = "type:journal-article", .Cursor = "*", .PerPage = 20,
        .OpenAlexMailto = "m@x.org", .OpenAlexAPIKey = "unused"},
       "/works?cursor=%2A&filter=type%3Ajournal-article&mailto=m%40x.org&query=q+x&rows=20",
       "SarnikNode/" + v + " (mailto:m@x.org)"},
      {"crossref, nothing set", crossref, "/works", "{}", {.Source = "crossref"}, "/works?cursor=&rows=0",
       "SarnikNode/" + v + " (mailto:)"},
      {"datacite", jsonSource, "/dois", "{}",
       {.Source = "datacite", .Query = "unused", .Filter = "2020", .Cursor = "", .PerPage = 100,
        .OpenAlexMailto = "unused@x.org"},
       "/dois?page%5Bnumber%5D=1&page%5Bsize%5D=100&published=2020", libcurlAgent()},
      {"datacite, no filter", jsonSource, "/dois", "{}", {.Source = "datacite", .Cursor = "5", .PerPage = 25},
       "/dois?page%5Bnumber%5D=5&page%5Bsize%5D=25", libcurlAgent()},
      {"europepmc", jsonSource, "/search", "{}",
       {.Source = "europepmc", .Filter = "OPEN_ACCESS:y", .Cursor = "", .PerPage = 100},
       "/search?cursorMark=%2A&format=json&pageSize=100&query=OPEN_ACCESS%3Ay&resultType=core", libcurlAgent()},
      {"europepmc, no filter", jsonSource, "/search", "{}", {.Source = "europepmc", .Cursor = "AoE/x", .PerPage = 3},
       "/search?cursorMark=AoE%2Fx&format=json&pageSize=3&query=&resultType=core", libcurlAgent()},
      {"arxiv", arxiv, "/api/query", "<feed/>", {.Source = "arxiv", .Filter = "cat:cs.AI", .Cursor = "0", .PerPage = 100},
       "/api/query?max_results=100&search_query=cat%3Acs.AI&sortBy=submittedDate&sortOrder=ascending&start=0",
       libcurlAgent()},
      {"arxiv, unreadable cursor", arxiv, "/api/query", "<feed/>", {.Cursor = "abc", .PerPage = 10},
       "/api/query?max_results=10&search_query=&sortBy=submittedDate&sortOrder=ascending&start=0", libcurlAgent()},
      {"arxiv, offset", arxiv, "/api/query", "<feed/>", {.Cursor = "200", .PerPage = 10},
       "/api/query?max_results=10&search_query=&sortBy=submittedDate&sortOrder=ascending&start=200", libcurlAgent()},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    src_.answer(r.Path, {{.Body = r.Answer}});
    size_t before = src_.requests().size();
    Result<pageResult> page = r.Fetch(src_.url(r.Path), r.Task, opt_);
    EXPECT_EQ(errorText(page), "");
    auto seen = src_.requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().Target, r.Target);
    // Nothing of the server link: no token, no node headers; only the agent is the fetcher's.
    std::multimap<std::string, std::string> want{{"Accept-Encoding", "gzip"},
                                                 {"Host", "127.0.0.1:" + std::to_string(src_.port())},
                                                 {"User-Agent", r.Agent}};
    EXPECT_EQ(seen.back().Headers, want);
  }
}

TEST_F(FetchTest, AnswersThatEndTheFetch) {
  src_.start();
  const std::string bomb =
      "<!DOCTYPE feed [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]><feed>&b;</feed>";
  const fetchCase rows[] = {
      {"openalex 503", openAlex, "/works", {}, {.Status = 503}, "OpenAlex returned 503 Service Unavailable"},
      {"crossref 404", crossref, "/works", {.Source = "crossref"}, {.Status = 404}, "Crossref returned 404 Not Found"},
      {"datacite 503", jsonSource, "/dois", {.Source = "datacite"}, {.Status = 503},
       "datacite returned 503 Service Unavailable"},
      {"europepmc 503", jsonSource, "/search", {.Source = "europepmc"}, {.Status = 503},
       "europepmc returned 503 Service Unavailable"},
      {"arxiv 400", arxiv, "/api/query", {.Source = "arxiv"}, {.Status = 400, .Body = "<feed><entry/></feed>"},
       "arxiv returned 400 Bad Request"},
      {"arxiv 429 whatever its Retry-After", arxiv, "/api/query", {}, {.Status = 429, .Headers = {{"Retry-After", "5"}}},
       "arxiv rate limited; retry after 900 seconds"},
      {"datacite 429 for 120 s", jsonSource, "/dois", {.Source = "datacite"},
       {.Status = 429, .Headers = {{"Retry-After", "120"}}}, "datacite rate limited; retry after 120 seconds"},
      {"datacite 429 for 60 s", jsonSource, "/dois", {.Source = "datacite"},
       {.Status = 429, .Headers = {{"Retry-After", "60"}}}, "datacite rate limited; retry after 60 seconds"},
      {"datacite 429 for 59 s", jsonSource, "/dois", {.Source = "datacite"},
       {.Status = 429, .Headers = {{"Retry-After", "59"}}}, "datacite rate limited; retry after 900 seconds"},
      {"europepmc 429 with a date", jsonSource, "/search", {.Source = "europepmc"},
       {.Status = 429, .Headers = {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}},
       "europepmc rate limited; retry after 900 seconds"},
      {"europepmc 429 without header", jsonSource, "/search", {.Source = "europepmc"}, {.Status = 429},
       "europepmc rate limited; retry after 900 seconds"},
      {"openalex empty 2xx body", openAlex, "/works", {}, {.Status = 200}, "json: unexpected end of JSON input"},
      {"datacite empty 2xx body", jsonSource, "/dois", {.Source = "datacite"}, {.Status = 204},
       "json: unexpected end of JSON input"},
      {"arxiv empty 2xx body", arxiv, "/api/query", {}, {.Status = 200},
       "xml: line 1, column 0: unexpected end of document"},
      {"crossref items of the wrong type", crossref, "/works", {.Source = "crossref"},
       {.Body = R"({"message":{"items":"none"}})"},
       "json: cannot decode string into field crossrefAnswer.message.items of type array"},
      {"europepmc deeply nested record", jsonSource, "/search", {.Source = "europepmc"},
       {.Body = R"({"resultList":{"result":[)" + std::string(1000, '[') + std::string(1000, ']') + "]}}"},
       "json: exceeded max depth of 512 at offset 534"},
      {"arxiv entity bomb", arxiv, "/api/query", {}, {.Body = bomb}, "xml: line 1, column 92: undefined entity"},
      {"arxiv feed in UTF-16", arxiv, "/api/query", {}, {.Body = std::string("\xFF\xFE<\0f\0/\0>\0", 10)},
       "xml: document is in UTF-16; only UTF-8 is read"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    EXPECT_EQ(errorText(fetch(r.Fetch, r.Path, {r.Answer}, r.Task)), r.Error);
  }
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(FetchTest, RateLimitWaitsOfOpenAlexAndCrossref) {
  src_.start();
  auto tooMany = [](std::optional<std::string> retryAfter) {
    sourceAnswer a{.Status = 429};
    if (retryAfter) a.Headers = {{"Retry-After", *retryAfter}};
    return a;
  };
  const sourceAnswer ok{.Body = R"({"meta":{"next_cursor":"n"},"results":[],"message":{"next-cursor":"n","items":[]}})"};
  struct row {
    const char* Name;
    fetcher Fetch;
    std::vector<sourceAnswer> Answers;
    std::vector<int64_t> Sleeps;
    size_t Requests;
    std::string Error;  // empty: the page arrives
  } rows[] = {
      {"Retry-After 30, then a page", openAlex, {tooMany("30"), ok}, {30}, 2, ""},
      {"unusable Retry-After values use the computed waits", openAlex,
       {tooMany("0"), tooMany("-5"), tooMany("1.5"), tooMany("Wed, 21 Oct 2015 07:28:00 GMT"), ok},
       {5, 10, 20, 40}, 5, ""},
      {"five 429 answers in a row", openAlex, {tooMany(std::nullopt)}, {5, 10, 20, 40}, 5,
       "OpenAlex returned 429 Too Many Requests"},
      {"the fifth 429 is not waited for, whatever it asks", openAlex,
       {tooMany(""), tooMany(""), tooMany(""), tooMany(""), tooMany("3600")}, {5, 10, 20, 40}, 5,
       "OpenAlex returned 429 Too Many Requests"},
      {"3600 s ends at once", openAlex, {tooMany("3600")}, {}, 1,
       "OpenAlex daily budget exhausted; retry after 3600 seconds"},
      {"60 s is waited, 61 s is not", openAlex, {tooMany("60"), tooMany("61")}, {60}, 2,
       "OpenAlex daily budget exhausted; retry after 61 seconds"},
      {"crossref alike", crossref, {tooMany(std::nullopt), tooMany("61")}, {5}, 2,
       "Crossref daily budget exhausted; retry after 61 seconds"},
      {"crossref five in a row", crossref, {tooMany(std::nullopt)}, {5, 10, 20, 40}, 5,
       "Crossref returned 429 Too Many Requests"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    sleeps_.clear();
    size_t before = src_.requests().size();
    Result<pageResult> page = fetch(r.Fetch, "/works", r.Answers, {.Source = "x", .Cursor = "*", .PerPage = 5});
    EXPECT_EQ(sleeps_, r.Sleeps);
    EXPECT_EQ(src_.requests().size() - before, r.Requests);
    EXPECT_EQ(errorText(page), r.Error);
    if (page) {
      EXPECT_EQ(page->NextCursor, "n");
    }
  }
}

// A JSON answer of exactly n bytes with one record in the list named list.
std::string jsonOfSize(size_t n, const std::string& list = "results") {
  std::string head = "{\"" + list + R"(":[{"t":")", tail = R"("}]})";
  return head + std::string(n - head.size() - tail.size(), 'a') + tail;
}

// A feed of exactly n bytes whose root closes at the end.
std::string feedOfSize(size_t n) {
  std::string head = "<feed><entry><title>", tail = "</title></entry></feed>";
  return head + std::string(n - head.size() - tail.size(), 'a') + tail;
}

TEST_F(FetchTest, EightMiBWindow) {
  src_.start();
  const size_t limit = 8'388'608;
  ASSERT_EQ(limit, maxPageBytes);
  const std::string atLimit = jsonOfSize(limit), overLimit = jsonOfSize(limit + 1);
  const fetchCase rows[] = {
      {"openalex at the limit", openAlex, "/works", {}, {.Body = atLimit}, ""},
      {"openalex one byte over", openAlex, "/works", {}, {.Body = overLimit}, "OpenAlex metadata page exceeds 8 MiB"},
      {"openalex 429 over the limit", openAlex, "/works", {}, {.Status = 429, .Body = overLimit},
       "OpenAlex metadata page exceeds 8 MiB"},
      {"openalex gzip inflating past the limit", openAlex, "/works", {}, {.Body = overLimit, .Gzip = true},
       "OpenAlex metadata page exceeds 8 MiB"},
      {"crossref one byte over", crossref, "/works", {.Source = "crossref"}, {.Body = overLimit},
       "Crossref metadata page exceeds 8 MiB"},
      {"datacite gzip at the limit", jsonSource, "/dois", {.Source = "datacite"}, {.Body = jsonOfSize(limit, "data"), .Gzip = true},
       ""},
      {"datacite 429 over the limit", jsonSource, "/dois", {.Source = "datacite"}, {.Status = 429, .Body = overLimit},
       "datacite metadata page exceeds 8 MiB"},
      {"europepmc 503 over the limit", jsonSource, "/search", {.Source = "europepmc"},
       {.Status = 503, .Body = overLimit}, "europepmc metadata page exceeds 8 MiB"},
      {"arxiv feed at the limit", arxiv, "/api/query", {}, {.Body = feedOfSize(limit)}, ""},
      {"arxiv feed closing one byte past the window", arxiv, "/api/query", {}, {.Body = feedOfSize(limit + 2)},
       "xml: line 1, column 8388603: unexpected end of document"},
      {"arxiv feed closing within the window, more after it", arxiv, "/api/query", {},
       {.Body = feedOfSize(limit - 100) + std::string(1000, ' ')}, ""},
      {"arxiv 429 over the limit", arxiv, "/api/query", {}, {.Status = 429, .Body = overLimit},
       "arxiv rate limited; retry after 900 seconds"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    Result<pageResult> page = fetch(r.Fetch, r.Path, {r.Answer}, r.Task);
    EXPECT_EQ(errorText(page), r.Error);
    if (page) {
      ASSERT_TRUE(page->Records);
      EXPECT_EQ(page->Records->Count, 1u);
    }
  }
}

TEST_F(FetchTest, TransportFailures) {
  src_.answer("/drip", {{.Drip = true}});
  src_.start();
  int closedPort;
  {
    sourceServer gone;
    gone.start();
    closedPort = gone.port();
  }
  const std::string closed = "http://127.0.0.1:" + std::to_string(closedPort);
  http::testing::rawServer cut("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
  http::testing::rawServer cutError("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100\r\n\r\nonly ten b");
  const collectionTask keyed{.Cursor = "*", .PerPage = 5, .OpenAlexAPIKey = "SECRET"};
  const collectionTask crlf{.Cursor = "*", .PerPage = 5, .OpenAlexMailto = "a@b.org\r\nX-Injected: 1"};
  const std::string cutText = "reading body: transfer closed with 90 bytes remaining to read";
  const std::string dripText =
      "reading body: time limit exceeded (client time limit or cancellation while reading body)";
  auto urlOf = [](const std::string& base, const std::string& query) { return "\"" + base + "?" + query + "\""; };

  struct row {
    const char* Name;
    fetcher Fetch;
    std::string Base;
    collectionTask Task;
    std::string Error;  // exact, or the start of it when Prefix
    bool Prefix = false;
  } rows[] = {
      {"openalex, no connection", openAlex, closed + "/works", keyed, "OpenAlex request failed"},
      {"crossref, no connection", crossref, closed + "/works", keyed,
       "Get " + urlOf(closed + "/works", "cursor=%2A&rows=5") + ": ", true},
      {"datacite, no connection", jsonSource, closed + "/dois", {.Source = "datacite"},
       "Get " + urlOf(closed + "/dois", "page%5Bnumber%5D=1&page%5Bsize%5D=0") + ": ", true},
      {"openalex, body cut short: no address, no key", openAlex, cut.url("/works"), keyed, cutText},
      {"crossref, body cut short", crossref, cut.url("/works"), keyed,
       "Get " + urlOf(cut.url("/works"), "cursor=%2A&rows=5") + ": " + cutText},
      {"arxiv, body cut short", arxiv, cut.url("/q"), {},
       "Get " + urlOf(cut.url("/q"), "max_results=0&search_query=&sortBy=submittedDate&sortOrder=ascending&start=0") +
           ": " + cutText},
      {"arxiv, error answer cut short: the status decides", arxiv, cutError.url("/q"), {},
       "arxiv returned 503 Service Unavailable"},
      {"openalex, contact address with CR LF", openAlex, src_.url("/never"), crlf,
       "OpenAlex request could not be created"},
      {"crossref, contact address with CR LF", crossref, src_.url("/never"), crlf,
       "Get " + urlOf(src_.url("/never"), "cursor=%2A&mailto=a%40b.org%0D%0AX-Injected%3A+1&rows=5") +
           ": value of header \"User-Agent\" holds CR, LF or NUL"},
      {"openalex, slow drip", openAlex, src_.url("/drip"), keyed, dripText},
      {"europepmc, slow drip", jsonSource, src_.url("/drip"), {.Source = "europepmc"},
       "Get " + urlOf(src_.url("/drip"), "cursorMark=%2A&format=json&pageSize=0&query=&resultType=core") + ": " +
           dripText},
  };
  opt_.Timeout = 2s;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    auto start = std::chrono::steady_clock::now();
    const std::string err = errorText(r.Fetch(r.Base, r.Task, opt_));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    if (r.Prefix) {
      EXPECT_TRUE(err.starts_with(r.Error)) << err;
    } else {
      EXPECT_EQ(err, r.Error);
    }
    EXPECT_EQ(err.find("SECRET"), std::string::npos);
  }
  // Nothing of the CR LF tasks reached the server.
  for (const auto& req : src_.requests()) EXPECT_NE(req.Target.rfind("/never", 0), 0u) << req.Target;
}

}  // namespace
}  // namespace sarnik
