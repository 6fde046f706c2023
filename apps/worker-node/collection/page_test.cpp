// The network-free steps of a page fetch: waits read from headers, the cursor
// rules of each source, answers decoded into pages, the arXiv feed, the completion body.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "apps/worker-node/collection/page.h"
#include "platform/error/testing/matchers.h"
#include "platform/http/testing/loopback.h"

namespace sarnik {
namespace {

TEST(RateLimitWait, RetryAfterOrComputed) {
  struct row {
    std::optional<std::string> Header;
    int Attempt;
    int64_t Wait;
  } rows[] = {
      {"30", 0, 30},
      {"60", 2, 60},
      {"3600", 0, 3600},
      {"1", 3, 1},
      {std::nullopt, 0, 5},
      {std::nullopt, 1, 10},
      {std::nullopt, 2, 20},
      {std::nullopt, 3, 40},
      {"0", 1, 10},
      {"-5", 0, 5},
      {"1.5", 2, 20},
      {"", 0, 5},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 3, 40},
      {"9223372036854775808", 0, 5},  // beyond the range does not read
  };
  for (const auto& r : rows) EXPECT_EQ(rateLimitWait(r.Header, r.Attempt), r.Wait) << r.Header.value_or("<none>");
}

TEST(JSONSourceRetryAfter, BelowSixtyMeansNineHundred) {
  struct row {
    std::optional<std::string> Header;
    int64_t Wait;
  } rows[] = {
      {"120", 120},
      {"60", 60},
      {"59", 900},
      {"0", 900},
      {"-100", 900},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 900},
      {std::nullopt, 900},
      {"99999999999999999999", INT64_MAX},
  };
  for (const auto& r : rows) EXPECT_EQ(jsonSourceRetryAfter(r.Header), r.Wait) << r.Header.value_or("<none>");
}

TEST(CursorRules, DataCite) {
  struct row {
    std::string Cursor;
    int64_t PerPage;
    size_t Records;
    std::string Sent, Next;
  } rows[] = {
      {"", 25, 25, "1", "2"},
      {"*", 25, 25, "1", "2"},
      {"5", 25, 25, "5", "6"},
      {"0", 25, 25, "0", "2"},
      {"-3", 25, 25, "-3", "2"},
      {"abc", 25, 25, "abc", "2"},
      {"5", 25, 24, "5", ""},
      {"5", 25, 26, "5", ""},
      {"5", 25, 0, "5", ""},
      {"", 0, 0, "1", "2"},
      {"", -1, 0, "1", ""},
      {"9223372036854775807", 1, 1, "9223372036854775807", "9223372036854775808"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Cursor + " " + std::to_string(r.Records));
    EXPECT_EQ(dataCitePageNumber(r.Cursor), r.Sent);
    EXPECT_EQ(dataCiteNextCursor(r.Cursor, r.PerPage, r.Records), r.Next);
  }
}

TEST(CursorRules, EuropePMC) {
  struct row {
    std::string Cursor, NextMark;
    size_t Records;
    std::string Next;
  } rows[] = {
      {"", "AoE/abc", 2, "AoE/abc"},
      {"*", "AoE/abc", 2, "AoE/abc"},
      {"AoE/abc", "AoE/abc", 2, ""},  // did not move
      {"*", "AoE/abc", 0, ""},        // moved, but the page was empty
      {"", "*", 1, "*"},              // an empty cursor is compared as empty, not as the "*" sent
      {"*", "*", 1, ""},
      {"*", "", 3, ""},
  };
  for (const auto& r : rows) EXPECT_EQ(europePMCNextCursor(r.Cursor, r.NextMark, r.Records), r.Next) << r.Cursor;
}

TEST(CursorRules, Arxiv) {
  struct row {
    std::string Cursor;
    int64_t PerPage;
    size_t Entries;
    int64_t Start;
    std::string Next;
  } rows[] = {
      {"", 100, 100, 0, "100"},
      {"abc", 100, 100, 0, "100"},
      {"200", 100, 100, 200, "300"},
      {"200", 100, 99, 200, ""},
      {"", 0, 0, 0, "0"},
      {"7", 0, 0, 7, "7"},
      {"-5", 10, 10, -5, "5"},
      {"99999999999999999999", 1, 1, 0, "1"},
      {"9223372036854775807", 1, 1, INT64_MAX, "9223372036854775808"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Cursor);
    EXPECT_EQ(arxivStart(r.Cursor), r.Start);
    EXPECT_EQ(arxivNextCursor(r.Start, r.PerPage, r.Entries), r.Next);
  }
}

// The completion body of a decoded page, or the decoding error's text.
template <class Decode>
std::string uploadOf(Decode decode) {
  Result<pageResult> page = decode();
  return page ? completionBody(*page) : "error: " + page.error().text();
}

TEST(DecodeAnswers, ListsCursorsAndErrors) {
  collectionTask dataCite{.Source = "datacite", .Cursor = "3", .PerPage = 2};
  collectionTask europePMC{.Source = "europepmc", .Cursor = "*", .PerPage = 2};
  struct row {
    const char* Name;
    std::function<Result<pageResult>(std::string_view)> Decode;
    std::string Body, Upload;
  } rows[] = {
      {"openalex", decodeOpenAlexAnswer, R"({"meta":{"next_cursor":"c2"},"results":[{"id":1}, {"id" : 2}]})",
       R"({"next_cursor":"c2","results":[{"id":1},{"id":2}]})"},
      {"openalex empty list", decodeOpenAlexAnswer, R"({"meta":{"next_cursor":null},"results":[]})",
       R"({"next_cursor":"","results":[]})"},
      {"openalex without list", decodeOpenAlexAnswer, R"({"meta":{},"group_by":[]})",
       R"({"next_cursor":"","results":null})"},
      {"openalex null list", decodeOpenAlexAnswer, R"({"results":null})", R"({"next_cursor":"","results":null})"},
      {"openalex names in another case", decodeOpenAlexAnswer,
       "{\"META\":{\"Next_Cursor\":\"c2\"},\"re\u017Fults\":[{\"id\":1}]}",  // LATIN SMALL LETTER LONG S
       R"({"next_cursor":"c2","results":[{"id":1}]})"},
      {"openalex results of the wrong type", decodeOpenAlexAnswer, R"({"results":{"id":1}})",
       "error: json: cannot decode object into field openAlexPage.results of type array"},
      {"openalex empty body", decodeOpenAlexAnswer, "", "error: json: unexpected end of JSON input"},
      {"crossref", decodeCrossrefAnswer,
       R"({"status":"ok","message":{"next-cursor":"DnF1","items":[{"DOI":"10.1/x","title":["a < b & c"]}]}})",
       R"({"next_cursor":"DnF1","results":[{"DOI":"10.1/x","title":["a \u003c b \u0026 c"]}]})"},
      {"crossref without cursor", decodeCrossrefAnswer, R"({"message":{"items":[]}})",
       R"({"next_cursor":"","results":[]})"},
      {"datacite full page", [&](std::string_view b) { return decodeJSONSourceAnswer(b, dataCite); },
       R"({"data":[{"id":"a"},{"id":"b"}],"meta":{}})", R"({"next_cursor":"4","results":[{"id":"a"},{"id":"b"}]})"},
      {"datacite short page", [&](std::string_view b) { return decodeJSONSourceAnswer(b, dataCite); },
       R"({"data":[{"id":"a"}]})", R"({"next_cursor":"","results":[{"id":"a"}]})"},
      {"datacite without list", [&](std::string_view b) { return decodeJSONSourceAnswer(b, dataCite); }, R"({})",
       R"({"next_cursor":"","results":null})"},
      {"europepmc", [&](std::string_view b) { return decodeJSONSourceAnswer(b, europePMC); },
       R"({"nextCursorMark":"AoE","resultList":{"result":[{"id":"1"}]}})",
       R"({"next_cursor":"AoE","results":[{"id":"1"}]})"},
      {"europepmc names in another case", [&](std::string_view b) { return decodeJSONSourceAnswer(b, europePMC); },
       "{\"nextCursorMar\u212A\":\"AoE\",\"RESULTLIST\":{\"re\u017Fult\":[{\"id\":\"1\"}]}}",  // KELVIN SIGN
       R"({"next_cursor":"AoE","results":[{"id":"1"}]})"},
      {"europepmc data of the wrong type", [&](std::string_view b) { return decodeJSONSourceAnswer(b, europePMC); },
       R"({"nextCursorMark":5,"resultList":{"result":[]}})",
       "error: json: cannot decode number 5 into field europePMCAnswer.nextCursorMark of type string"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    EXPECT_EQ(uploadOf([&] { return r.Decode(r.Body); }), r.Upload);
  }
}

TEST(DecodeAnswers, DeeplyNestedRecordsFail) {
  std::string deep = R"({"results":[)" + std::string(600, '[') + std::string(600, ']') + "]}";
  Result<pageResult> page = decodeOpenAlexAnswer(deep);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().text(), "json: exceeded max depth of 512 at offset 522");
}

TEST(CompletionBody, RecordsCompactedAndEscapedTextsEscaped) {
  const std::string answer =
      "{\"meta\":{\"next_cursor\":\"a<b>&\xE2\x80\xA8\"},\"results\":[\n"
      "{\n  \"title\" : \"x < y & z\",\n  \"n\" : 1.50e3,\n  \"k\":\"\\u00e9\\n\", \"k\": \"\xE2\x80\xA9 caf\xC3\xA9\"\n},\r\n"
      "\t[ 1 , true , null ] ]}";
  EXPECT_EQ(uploadOf([&] { return decodeOpenAlexAnswer(answer); }),
            "{\"next_cursor\":\"a\\u003cb\\u003e\\u0026\\u2028\",\"results\":["
            "{\"title\":\"x \\u003c y \\u0026 z\",\"n\":1.50e3,\"k\":\"\\u00e9\\n\",\"k\":\"\\u2029 caf\xC3\xA9\"},"
            "[1,true,null]]}");
}

// Pages of millions of tiny records: every record is counted and uploaded, and the completion
// body is made in the records' own text, not in a copy of it.
TEST(HostilePages, MillionsOfTinyRecordsInOneText) {
  std::string ones = R"({"results":[1)";
  while (ones.size() + 4 <= maxPageBytes) ones += ",1";
  ones += "]}";
  const size_t oneCount = (ones.size() - 13) / 2;
  const std::string emptyEntries =
      "<feed>" + [] {
        std::string s;
        for (int i = 0; i < 1'000'000; ++i) s += "<entry/>";
        return s;
      }() + "</feed>";
  const std::string emptyRecord = R"({"authors":[],"doi":"","id":"","published":"","summary":"","title":"","updated":""})";
  struct row {
    const char* Name;
    std::function<Result<pageResult>()> Decode;
    size_t Count;
    std::string First;  // the first record
  } rows[] = {
      {"openalex, one-byte records", [&] { return decodeOpenAlexAnswer(ones); }, oneCount, "1"},
      {"arxiv, empty entries", [&] { return decodeArxivFeed(emptyEntries, {.PerPage = 5}); }, 1'000'000, emptyRecord},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    Result<pageResult> page = r.Decode();
    ASSERT_OK(page);
    ASSERT_TRUE(page->Records);
    EXPECT_EQ(page->Records->Count, r.Count);
    const char* const records = page->Records->Text.data();
    const std::string body = completionBody(std::move(*page));
    EXPECT_EQ(body.data(), records);  // the cursor went in front, in place
    const std::string head = R"({"next_cursor":"","results":[)";
    ASSERT_EQ(body.size(), head.size() + r.Count * (r.First.size() + 1) + 1);
    EXPECT_EQ(body.substr(0, head.size() + r.First.size() + 1), head + r.First + ",");
    EXPECT_TRUE(body.ends_with("," + r.First + "]}"));
  }
}

struct feedCase {
  const char* Name;
  std::string Entries;  // what stands inside <feed>
  std::string Upload;   // completion body, or "error: ..." text
};

std::string feed(const std::string& entries) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<feed xmlns=\"http://www.w3.org/2005/Atom\" xmlns:arxiv=\"http://arxiv.org/schemas/atom\">\n"
         "  <title>query results</title>\n  <id>https://arxiv.org/api/feed</id>\n" +
         entries + "</feed>\n";
}

TEST(ArxivFeed, EntriesToRecords) {
  const std::string empty = R"(,"doi":"","id":"","published":"","summary":"","title":"","updated":""})";
  const feedCase cases[] = {
      {"full entry",
       "<entry><id>http://arxiv.org/abs/1</id><updated>u</updated><published>p</published><title>T</title>"
       "<summary>S</summary><author><name>A One</name></author><author><name>B Two</name>"
       "<arxiv:affiliation>X</arxiv:affiliation></author><arxiv:doi>10.1/x</arxiv:doi></entry>",
       R"({"next_cursor":"","results":[{"authors":[{"name":"A One"},{"name":"B Two"}],"doi":"10.1/x",)"
       R"("id":"http://arxiv.org/abs/1","published":"p","summary":"S","title":"T","updated":"u"}]})"},
      {"no doi, no authors, nothing else", "<entry/>", R"({"next_cursor":"","results":[{"authors":[])" + empty + "]}"},
      {"doi declared on the element itself",
       "<entry><doi xmlns=\"http://arxiv.org/schemas/atom\">10.2/y</doi></entry>",
       R"({"next_cursor":"","results":[{"authors":[],"doi":"10.2/y","id":"","published":"","summary":"","title":"","updated":""}]})"},
      {"Title with a capital T is not taken", "<entry><Title>No</Title></entry>",
       R"({"next_cursor":"","results":[{"authors":[])" + empty + "]}"},
      {"multi-line title kept with its indentation", "<entry><title>Two\n  lines</title></entry>",
       R"({"next_cursor":"","results":[{"authors":[],"doi":"","id":"","published":"","summary":"","title":"Two\n  lines","updated":""}]})"},
      {"references, CDATA and markup characters",
       "<entry><title>A &amp; B &lt;i&gt;<![CDATA[ <x>&amp; ]]>&#233;\t\"q\"\\</title></entry>",
       R"({"next_cursor":"","results":[{"authors":[],"doi":"","id":"","published":"","summary":"","title":)"
       R"("A \u0026 B \u003ci\u003e \u003cx\u003e\u0026amp; é\t\"q\"\\","updated":""}]})"},
      {"only direct children; last occurrence wins; nested text left out",
       "<entry><id>first</id><source><id>nested</id></source><id>second<b>inner</b>tail</id>"
       "<author><name>old</name><name>new</name><x><name>deep</name></x></author></entry>",
       R"({"next_cursor":"","results":[{"authors":[{"name":"new"}],"doi":"","id":"secondtail","published":"",)"
       R"("summary":"","title":"","updated":""}]})"},
      {"authors among the other fields, counted afresh in each entry",
       "<entry><author><name>A</name></author><id>1</id><author/><doi>d</doi><author><name>B</name></author></entry>"
       "<entry><title>t</title><author><name>C</name></author></entry>",
       R"({"next_cursor":"","results":[{"authors":[{"name":"A"},{"name":""},{"name":"B"}],"doi":"d","id":"1",)"
       R"("published":"","summary":"","title":"","updated":""},{"authors":[{"name":"C"}],"doi":"","id":"",)"
       R"("published":"","summary":"","title":"t","updated":""}]})"},
      {"entries only as children of the root", "<group><entry><id>x</id></entry></group>",
       R"({"next_cursor":"","results":[]})"},
      {"no entries", "", R"({"next_cursor":"","results":[]})"},
  };
  collectionTask task{.Cursor = "", .PerPage = 50};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(uploadOf([&] { return decodeArxivFeed(feed(c.Entries), task); }), c.Upload);
  }
}

// A loopback listener that counts the connections it was offered.
class listener {
 public:
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(socket_.port()) + path; }
  int accepted() {
    int n = 0;
    for (int c; (c = ::accept(socket_.fd(), nullptr, nullptr)) >= 0; ++n) ::close(c);
    return n;
  }

 private:
  http::testing::loopbackListener socket_{8, SOCK_NONBLOCK};
};

TEST(ArxivFeed, DocumentTypesAreSkippedUnread) {
  listener external;
  const std::string dtd = external.url("/feed.dtd");
  const std::string entry = "<feed><entry><title>t &amp; u</title></entry></feed>";
  const std::string taken =
      R"({"next_cursor":"","results":[{"authors":[],"doi":"","id":"","published":"","summary":"","title":"t \u0026 u","updated":""}]})";
  struct row {
    const char* Name;
    std::string Document, Upload;
  } rows[] = {
      {"name only", "<!DOCTYPE feed>" + entry, taken},
      {"SYSTEM identifier", "<!DOCTYPE feed SYSTEM \"" + dtd + "\">" + entry, taken},
      {"PUBLIC identifier", "<!DOCTYPE feed PUBLIC \"-//X//DTD Feed//EN\" \"" + dtd + "\">" + entry, taken},
      {"external parameter entity in the subset",
       "<!DOCTYPE feed [<!ENTITY % ext SYSTEM \"" + dtd + "\"> %ext;]>" + entry, taken},
      {"unused entities, one external; markup characters inside literals and comments",
       "<?xml version=\"1.0\"?>\n<!-- before -->\n<!DOCTYPE feed [\n  <!ENTITY a \"]>\">\n  <!ENTITY b SYSTEM \"" + dtd +
           "\">\n  <!-- ]> -->\n  <?pi ]> ?>\n  <!ATTLIST feed x CDATA '>'>\n]>\n" + entry,
       taken},
      {"declared entity used in text", "<!DOCTYPE feed [<!ENTITY a \"x\">]><feed><entry><title>&a;</title></entry></feed>",
       "error: xml: line 1, column 53: undefined entity"},
      {"external entity used in text",
       "<!DOCTYPE feed [<!ENTITY a SYSTEM \"" + dtd + "\">]><feed><entry><title>&a;</title></entry></feed>",
       "error: xml: line 1, column " + std::to_string(59 + dtd.size()) + ": undefined entity"},
      {"declared entity used in an attribute",
       "<!DOCTYPE feed [<!ENTITY a \"x\">]><feed><entry x=\"&a;\"/></feed>",
       "error: xml: line 1, column 39: undefined entity"},
      {"expansion bomb, on line 3 after a two-line document type",
       "<!DOCTYPE feed [<!ENTITY a \"aaaa\">\n<!ENTITY b \"&a;&a;&a;&a;\">]>\n<feed>&b;</feed>",
       "error: xml: line 3, column 6: undefined entity"},
      {"a second document type", "<!DOCTYPE feed><!DOCTYPE feed [<!ENTITY a \"x\">]><feed>&a;</feed>",
       "error: xml: line 1, column 30: more than one document type declaration"},
      {"document type never closed", "<!DOCTYPE feed [<!ENTITY a \"x\">" + entry,
       "error: xml: line 1, column 83: unexpected end of document"},
  };
  collectionTask task{.PerPage = 50};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    EXPECT_EQ(uploadOf([&] { return decodeArxivFeed(r.Document, task); }), r.Upload);
  }
  EXPECT_EQ(external.accepted(), 0);
}

TEST(ArxivFeed, DocumentsTheReaderRefuses) {
  const std::string entry = "<entry><title>x</title></entry>";
  const std::string whole = feed(entry);
  struct row {
    const char* Name;
    std::string Document, Upload;
  } rows[] = {
      {"entity declared in the document type and used",
       "<!DOCTYPE feed [<!ENTITY t \"x\">]><feed><entry><title>&t;</title></entry></feed>",
       "error: xml: line 1, column 53: undefined entity"},
      {"ISO-8859-1 declared", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><feed/>",
       "error: xml: line 1, column 0: document declares encoding \"ISO-8859-1\"; only UTF-8 is read"},
      {"truncated feed", whole.substr(0, whole.size() - 20), "error: xml: line 5, column 15: unexpected end of document"},
      {"control character through a reference", "<feed><entry><title>&#27;</title></entry></feed>",
       "error: xml: line 1, column 20: reference to invalid character number"},
      {"trailing junk after the root is not read", whole + "<junk>&undefined;",
       R"({"next_cursor":"","results":[{"authors":[],"doi":"","id":"","published":"","summary":"","title":"x","updated":""}]})"},
      {"empty body", "", "error: xml: line 1, column 0: unexpected end of document"},
  };
  collectionTask task{.PerPage = 50};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    EXPECT_EQ(uploadOf([&] { return decodeArxivFeed(r.Document, task); }), r.Upload);
  }
}

}  // namespace
}  // namespace sarnik
