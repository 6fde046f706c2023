// The collection slots against loopback stand-ins of the Sarnik server and the sources: claim,
// dispatch, the two reports, the messages, the slot count, and hostile answers in many slots.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "apps/worker-node/collection/collection.h"
#include "apps/worker-node/collection/testing/source_server.h"
#include "apps/worker-node/collection/testing/task_claims.h"
#include "apps/worker-node/server/api_request.h"
#include "apps/worker-node/server/testing/fake_server.h"
#include "tests/support/sorted_lines.h"

namespace sarnik {
namespace {

using namespace std::chrono_literals;
using collection::testing::queueTask;
using collection::testing::sourceAnswer;
using collection::testing::sourceServer;
using server::testing::claimKey;
using server::testing::completeKey;
using server::testing::failKey;
using server::testing::fakeServer;
using support::testing::sortedLines;

// Standard output and error of this process go to files until stop().
class capturedOutput {
 public:
  // Flushes stdio first, so output already buffered goes to the real streams and not into the
  // capture. Each of descriptors 1 and 2 is then pointed at its own temporary file until stop().
  capturedOutput() {
    std::fflush(stdout);
    std::fflush(stderr);
    for (int fd : {1, 2}) {
      char name[] = "/tmp/sarnik-slots-XXXXXX";
      int tmp = mkstemp(name);
      // The file's name is removed at once; the open descriptor keeps the file readable, and it
      // disappears when closed.
      unlink(name);
      saved_[fd] = dup(fd);
      files_[fd] = tmp;
      dup2(tmp, fd);
    }
  }
  ~capturedOutput() { stop(); }
  // Only the first call does anything, so the destructor after an explicit stop() leaves the
  // descriptors alone.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    // Text still buffered in stdio must reach the temporary files before the original descriptors
    // come back, or it would end up on the terminal.
    std::fflush(stdout);
    std::fflush(stderr);
    for (int fd : {1, 2}) {
      dup2(saved_[fd], fd);
      close(saved_[fd]);
      text_[fd] = readAll(files_[fd]);
      close(files_[fd]);
    }
  }
  // Reading either stream ends the capture first, so a test cannot read a file that is still being
  // written to.
  std::string out() { return stop(), text_[1]; }
  std::string err() { return stop(), text_[2]; }

 private:
  // The writes left the offset at the end of the file, so it is moved back to 0 before reading.
  // The loop stops when read returns 0 at end of file or -1 on error.
  static std::string readAll(int fd) {
    std::string s;
    char buf[4096];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
    return s;
  }
  bool stopped_ = false;
  // Indexed by descriptor number; only entries 1 and 2 are used.
  int saved_[3] = {-1, -1, -1};
  int files_[3] = {-1, -1, -1};
  std::string text_[3];
};

const std::string collectionPath = "/api/backend/worker-nodes/collection/";

class SlotTest : public ::testing::Test {
 protected:
  // All five sources are paths on one loopback source server, so each test can tell which source
  // was fetched by the request target. Fetch.Sleep is replaced by a function that returns at once.
  void SetUp() override {
    src_.start();
    server_.serveHarvest();
    settings_.OpenAlex = src_.url("/openalex");
    settings_.Crossref = src_.url("/crossref");
    settings_.DataCite = src_.url("/datacite");
    settings_.EuropePMC = src_.url("/europepmc");
    settings_.Arxiv = src_.url("/arxiv");
    settings_.Fetch.Sleep = [](int64_t) {};
    settings_.Fetch.Timeout = 30s;  // roomy for sanitizer builds under load
  }
  credentials creds() const {
    credentials c;
    c.Server = server_.url();
    c.Token = "tok-1";
    return c;
  }

  support::testing::envGuard env_ = http::testing::cleanEnv();
  fakeServer server_;
  sourceServer src_;
  harvestSettings settings_;
};

// Source names are matched exactly and case-sensitively. Any other value, including an empty
// string, another case, a leading space or "arXiv", falls through to OpenAlex.
TEST_F(SlotTest, SourceDispatchIsByteForByte) {
  const std::pair<std::string, std::string> rows[] = {
      {"crossref", "/crossref"}, {"datacite", "/datacite"}, {"europepmc", "/europepmc"}, {"arxiv", "/arxiv"},
      {"openalex", "/openalex"}, {"", "/openalex"},         {"OpenAlex", "/openalex"},   {"Crossref", "/openalex"},
      {" crossref", "/openalex"}, {"arXiv", "/openalex"},
  };
  for (const auto& [source, path] : rows) {
    SCOPED_TRACE(source);
    size_t before = src_.requests().size();
    (void)fetchPage({.Available = true, .Source = source, .PerPage = 1}, settings_);
    auto seen = src_.requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_TRUE(seen.back().Target.starts_with(path + "?")) << seen.back().Target;
  }
}

// The OpenAlex record is pretty-printed and holds < and &, so the expected report shows both
// minifying and escaping. DataCite answers with an empty list, Europe PMC with no list at all, and
// Crossref with 503, which leads to a failure report.
TEST_F(SlotTest, ClaimFetchAndReport) {
  const std::string pretty = "{\n  \"id\" : \"W1\",\n  \"title\" : \"a < b & c\"\n}";
  src_.answer("/openalex", {{.Body = R"({"meta":{"next_cursor":"c2"},"results":[)" + pretty + "]}"}});
  src_.answer("/datacite", {{.Body = R"({"data":[]})"}});
  src_.answer("/europepmc", {{.Body = R"({"nextCursorMark":"AoE"})"}});
  src_.answer("/crossref", {{.Status = 503}});

  // Completion, when set, replaces the server's usual answer to the completion report. Reports
  // lists every request after the claim, in the order they were sent.
  struct row {
    const char* Name;
    std::string Claim;
    int ClaimStatus = 200;
    std::optional<std::pair<int, std::string>> Completion;
    int FailureStatus = 200;
    std::string Error, Out;
    std::vector<std::pair<std::string, std::string>> Reports;  // target, body
  } rows[] = {
      {"no task", R"({"available":false,"task_id":"t0"})", 200, {}, 200, "", "No metadata task available\n", {}},
      {"empty claim answer", "", 200, {}, 200, "", "No metadata task available\n", {}},
      {"null claim answer", "null", 200, {}, 200, "", "No metadata task available\n", {}},
      {"claim refused", R"({"detail":"Node disabled"})", 403, {}, 200, "Sarnik API error (403): Node disabled", "", {}},
      {"claim with wrong types, reported to nobody", R"({"available":true,"task_id":7,"per_page":"10"})", 200, {}, 200,
       "json: cannot decode number 7 into field collectionTask.task_id of type string", "", {}},
      {"openalex page, label shown",
       R"({"available":true,"task_id":"t1","source":"openalex","task_label":"Label","query":"q","per_page":1})", 200,
       {}, 200, "", "Metadata task completed: Label (1 works)\n",
       {{collectionPath + "t1/complete",
         R"({"next_cursor":"c2","results":[{"id":"W1","title":"a \u003c b \u0026 c"}]})"}}},
      {"empty list, query shown for an empty label",
       R"({"available":true,"task_id":"t2","source":"datacite","query":"the query","per_page":5})", 200, {}, 200, "",
       "Metadata task completed: the query (0 works)\n",
       {{collectionPath + "t2/complete", R"({"next_cursor":"","results":[]})"}}},
      {"absent list, neither label nor query, answer without a count",
       R"({"available":true,"task_id":"t3","source":"europepmc","per_page":5})", 200,
       std::pair<int, std::string>{200, R"({"other":1})"}, 200, "", "Metadata task completed:  (0 works)\n",
       {{collectionPath + "t3/complete", R"({"next_cursor":"","results":null})"}}},
      {"completion refused: no failure report follows",
       R"({"available":true,"task_id":"t4","source":"datacite","per_page":5})", 200,
       std::pair<int, std::string>{500, "<html>oops</html>"}, 200, "Sarnik API error (500): 500 Internal Server Error",
       "", {{collectionPath + "t4/complete", R"({"next_cursor":"","results":[]})"}}},
      {"fetch failed: reported, and the report's own failure does not matter",
       R"({"available":true,"task_id":"t5","source":"crossref","per_page":5})", 200, {}, 500,
       "Crossref returned 503 Service Unavailable", "",
       {{collectionPath + "t5/fail", R"({"error":"Crossref returned 503 Service Unavailable"})"}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    // Exactly one claim answer is queued per row. The completion and failure answers stay in place
    // until they are replaced, so each row sets both again.
    server_.queueAnswer(claimKey, r.ClaimStatus, r.Claim);
    if (r.Completion) {
      server_.answer(completeKey, r.Completion->first, r.Completion->second);
    } else {
      server_.answer(completeKey, server::testing::worksProcessed);  // back to counting the records
    }
    server_.answer(failKey, r.FailureStatus, "{}");
    size_t before = server_.requests().size();
    capturedOutput output;
    Error err = processCollectionTask(creds(), settings_);
    output.stop();
    EXPECT_EQ(err.text(), r.Error);
    EXPECT_EQ(output.out(), r.Out);
    EXPECT_EQ(output.err(), "");
    auto seen = server_.requests();
    // The first request of each row is always the claim, with an empty body. Every later request
    // is a report that carries the bearer token.
    ASSERT_GE(seen.size(), before + 1);
    EXPECT_EQ(seen[before].Method, "POST");
    EXPECT_EQ(seen[before].Target, collectionPath + "claim");
    EXPECT_EQ(seen[before].Body, "");
    std::vector<std::pair<std::string, std::string>> reports;
    for (size_t i = before + 1; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].header("Authorization"), "Bearer tok-1");
      reports.emplace_back(seen[i].Target, seen[i].Body);
    }
    EXPECT_EQ(reports, r.Reports);
  }
}

// "<feed/>" gives a page with no records, so each row costs exactly two requests: the claim and
// the completion report. In "../../config" the slashes are escaped, so the id is not a dot segment
// and still goes through. An empty id gives an empty segment.
TEST_F(SlotTest, TaskIDIsOneEscapedPathSegment) {
  src_.answer("/arxiv", {{.Body = "<feed/>"}});
  const std::pair<std::string, std::string> rows[] = {
      {"abc-123", "abc-123"},
      {"", ""},
      {"a/b", "a%2Fb"},
      {"x?y=1", "x%3Fy%3D1"},
      {"../../config", "..%2F..%2Fconfig"},
      {"t\r\nX-Injected: 1", "t%0D%0AX-Injected%3A%201"},
  };
  for (const auto& [id, segment] : rows) {
    SCOPED_TRACE(id);
    queueTask(server_, {.Available = true, .TaskID = id, .Source = "arxiv", .PerPage = 3});
    size_t before = server_.requests().size();
    capturedOutput output;
    EXPECT_FALSE(processCollectionTask(creds(), settings_));
    output.stop();
    auto seen = server_.requests();
    ASSERT_EQ(seen.size(), before + 2);
    EXPECT_EQ(seen.back().Target, collectionPath + segment + "/complete");
  }
}

// "%2E.%2E" decodes to "...", which is allowed. "%252E" is left as it is, because only %2E is
// decoded. "%2" is too short to decode.
TEST_F(SlotTest, DotTaskIDsAreRefusedBeforeAnyFetch) {
  src_.answer("/arxiv", {{.Body = "<feed/>"}});
  // Dot segments, also percent-encoded in either case; ids that only look alike still go.
  const std::pair<std::string, bool> rows[] = {
      {".", true},     {"..", true},  {"%2E", true},  {"%2e%2E", true}, {".%2e", true},
      {"...", false},  {".a", false}, {"%2E.%2E", false}, {"%252E", false}, {"%2", false},
  };
  for (const auto& [id, refused] : rows) {
    SCOPED_TRACE(id);
    queueTask(server_, {.Available = true, .TaskID = id, .Source = "arxiv", .PerPage = 3});
    const size_t before = server_.requests().size();
    const size_t fetchesBefore = src_.requests().size();
    capturedOutput output;
    Error err = processCollectionTask(creds(), settings_);
    output.stop();
    EXPECT_EQ(server_.requests().size() - before, refused ? 1u : 2u);  // the claim alone
    EXPECT_EQ(src_.requests().size() - fetchesBefore, refused ? 0u : 1u);
    EXPECT_EQ(err.text(), refused ? "task id \"" + id + "\" is no usable path segment; task not taken" : "");
  }
}

// Parallelism is clamped to 1..8, so 0 and -3 run one slot, and 9 and 1000 run eight.
TEST_F(SlotTest, SlotCountIsBoundedAndNumbered) {
  const std::pair<int64_t, int> rows[] = {{0, 1}, {-3, 1}, {1, 1}, {3, 3}, {8, 8}, {9, 8}, {1000, 8}};
  // Two more refusals are queued than there are slots. An extra slot would therefore show up in
  // the claim count instead of finding the queue empty, and the two single runs at the end use up
  // what is left before the next row.
  for (const auto& [parallelism, slots] : rows) {
    SCOPED_TRACE(parallelism);
    // Every claim is refused, so every slot prints its number.
    for (int i = 0; i < slots + 2; ++i) server_.queueAnswer(claimKey, 503, R"({"detail":"busy"})");
    size_t before = server_.requestsTo(claimKey).size();
    capturedOutput output;
    processCollectionTasks(parallelism, creds(), settings_);
    output.stop();
    EXPECT_EQ(server_.requestsTo(claimKey).size() - before, static_cast<size_t>(slots));
    std::vector<std::string> want;
    for (int i = 1; i <= slots; ++i) {
      want.push_back("Metadata collection slot " + std::to_string(i) + " skipped: Sarnik API error (503): busy");
    }
    std::sort(want.begin(), want.end());
    // Slots run on their own threads and print in any order, so both sides are compared sorted.
    EXPECT_EQ(sortedLines(output.err()), want);
    EXPECT_EQ(output.out(), "");
    // Drain what this row left queued.
    for (int i = 0; i < 2; ++i) (void)processCollectionTask(creds(), settings_);
  }
}

// No page is fetched while a slot's claim is still unanswered: pages can use up the memory that
// reading a claim's answer needs, and a task handed out but never read is never reported.
TEST_F(SlotTest, PagesWaitForEveryClaim) {
  // The three slots run the three queued tasks, and each OpenAlex page is empty.
  src_.answer("/openalex", {{.Body = R"({"results":[]})"}});
  for (int i = 1; i <= 3; ++i) {
    queueTask(server_, {.Available = true, .TaskID = "t" + std::to_string(i), .Source = "openalex"});
  }
  std::atomic<int> claims = 0;
  // Starts at 99 so that a hook that never fires fails the test instead of passing.
  std::atomic<size_t> fetchedMeanwhile = 99;
  // While the third claim is being served, the hook waits 300 ms and then counts the source
  // requests. Without the gate, the first two slots would have fetched their pages during that
  // pause.
  server_.onRequest([&](const server::testing::recordedRequest& req) {
    if (!req.Target.ends_with("/claim") || ++claims != 3) return;
    std::this_thread::sleep_for(300ms);
    fetchedMeanwhile = src_.requests().size();
  });
  capturedOutput output;
  processCollectionTasks(3, creds(), settings_);
  output.stop();
  EXPECT_EQ(fetchedMeanwhile, 0u);
  EXPECT_EQ(src_.requests().size(), 3u);
  EXPECT_EQ(server_.requestsTo(completeKey).size(), 3u) << output.err();
}

// Eight slots at once, each meeting a different hostile answer: every one ends with its own
// clear error, source failures are reported, and the good task still completes.
TEST_F(SlotTest, HostileAnswersEndOnlyTheirOwnSlot) {
  // 8,388,609 bytes is one byte more than 8 MiB, so the OpenAlex answer is refused for its size
  // even though its status is 429.
  const std::string big(8'388'609, ' ');
  src_.answer("/openalex", {{.Status = 429, .Body = big}});
  src_.answer("/crossref", {{.Body = R"({"message":{"items":{"not":"a list"}}})"}});
  // 600 nested arrays go past the parser's depth limit of 512.
  src_.answer("/europepmc", {{.Body = R"({"resultList":{"result":[)" + std::string(600, '[') + std::string(600, ']') + "]}}"}});
  src_.answer("/arxiv", {{.Body = "<!DOCTYPE f [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]><f>&b;</f>"}});
  queueTask(server_, {.Available = true, .TaskID = "oa", .Source = "openalex", .PerPage = 5});
  queueTask(server_, {.Available = true, .TaskID = "cr", .Source = "crossref", .PerPage = 5});
  queueTask(server_, {.Available = true, .TaskID = "dc", .Source = "datacite", .PerPage = 5});
  queueTask(server_, {.Available = true, .TaskID = "ep", .Source = "europepmc", .PerPage = 5});
  queueTask(server_, {.Available = true, .TaskID = "ax", .Source = "arxiv", .PerPage = 5});
  // A claim whose "available" is a string cannot be decoded, so that slot reports to nobody and
  // only prints its error.
  server_.queueAnswer(claimKey, 200, R"({"available":"yes"})");
  // CR and LF in the mailto prevent the request from being built. The task fails without any
  // request reaching the source, so six of the seven tasks reach a source.
  queueTask(server_, {.Available = true, .TaskID = "crlf", .Source = "openalex", .OpenAlexMailto = "a@b\r\nX-Evil: 1"});
  server_.queueAnswer(claimKey, 200, R"({"available":true,"task_id":"ok","source":"datacite","task_label":"fine"})");
  // The good task's source answer; the datacite path above answers the first request only.
  src_.answer("/datacite", {{.Status = 200}, {.Body = R"({"data":[]})"}});

  capturedOutput output;
  auto start = std::chrono::steady_clock::now();
  processCollectionTasks(8, creds(), settings_);
  auto took = std::chrono::steady_clock::now() - start;
  output.stop();
  EXPECT_LT(took, 30s);

  std::map<std::string, std::string> failures;
  for (const auto& r : server_.requests()) {
    if (r.Target.ends_with("/fail")) failures[r.Target.substr(collectionPath.size())] = r.Body;
  }
  // Which datacite task met the empty body depends on arrival order; one of them did.
  std::string dcFail = failures.count("dc/fail") ? "dc/fail" : "ok/fail";
  // Six failure reports are expected. Adding the undecodable claim gives the seven error lines
  // checked below.
  std::map<std::string, std::string> want{
      {"oa/fail", R"({"error":"OpenAlex metadata page exceeds 8 MiB"})"},
      {"cr/fail", R"({"error":"json: cannot decode object into field crossrefAnswer.message.items of type array"})"},
      {dcFail, R"({"error":"json: unexpected end of JSON input"})"},
      {"ep/fail", R"({"error":"json: exceeded max depth of 512 at offset 534"})"},
      {"ax/fail", R"({"error":"xml: line 1, column 62: undefined entity"})"},
      {"crlf/fail", R"({"error":"OpenAlex request could not be created"})"},
  };
  EXPECT_EQ(failures, want);
  std::vector<std::string> errors = sortedLines(output.err());
  ASSERT_EQ(errors.size(), 7u) << output.err();
  for (const auto& line : errors) EXPECT_TRUE(line.starts_with("Metadata collection slot ")) << line;
  EXPECT_NE(output.err().find("skipped: json: cannot decode string into field collectionTask.available of type bool"),
            std::string::npos);
  // If "dc" failed, then "ok" completed and shows its label. Otherwise "dc" completed, and since
  // it has neither label nor query its name is empty.
  std::string done = dcFail == "dc/fail" ? "fine" : "";
  EXPECT_EQ(output.out(), "Metadata task completed: " + done + " (0 works)\n");
  // No request of the CR LF task reached the source.
  EXPECT_EQ(src_.requests().size(), 6u);
}

// Outside text in a message is made printable where it enters it; the failure report keeps it as
// received.
TEST_F(SlotTest, OutsideTextIsPrintedSafelyAndReportedAsReceived) {
  // NEL, RLO and the lone byte 0x9b in the reason phrase test how outside text is escaped for
  // printing but kept as received in the report.
  const std::string nel = "\xC2\x85";
  const std::string rlo = "\xE2\x80\xAE";
  http::testing::rawServer crossref("HTTP/1.1 503 Busy" + nel + "Metadata task completed: forged" + rlo +
                                    "\x9b\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  settings_.Crossref = crossref.url("/works");
  src_.answer("/datacite", {{.Body = R"({"data":[]})"}});
  server_.answer(completeKey, server::testing::worksProcessed);
  server_.answer(failKey, 200, "{}");
  // Claims are answered in queue order, so the first run takes the Crossref task and the second
  // takes the DataCite one.
  queueTask(server_, {.Available = true, .TaskID = "cr", .Source = "crossref", .PerPage = 5});
  queueTask(server_, {.Available = true, .TaskID = "dc", .Source = "datacite", .TaskLabel = "lab" + nel + "el\t" +
                     std::string(3000, 'x'), .PerPage = 5});

  capturedOutput output;
  Error err = processCollectionTask(creds(), settings_);
  Error second = processCollectionTask(creds(), settings_);
  output.stop();
  EXPECT_EQ(err.text(), "Crossref returned 503 Busy" + nel + "Metadata task completed: forged" + rlo + "\x9b");
  EXPECT_EQ(err.shown(), R"(Crossref returned 503 Busy\u{0085}Metadata task completed: forged\u{202E}\x9b)");
  EXPECT_FALSE(second) << second.text();
  // The label is 3 + 2 + 3 + 3000 = 3008 bytes. Its first 2048 bytes are kept, which is the 8
  // bytes before the x's plus 2040 x's. They are escaped for printing and followed by an ellipsis
  // and the full byte count.
  EXPECT_EQ(output.out(), "Metadata task completed: lab\\u{0085}el\\x09" + std::string(2048 - 8, 'x') +
                              "\xE2\x80\xA6(3008 bytes) (0 works)\n");
  std::string report;
  for (const auto& r : server_.requests()) {
    if (r.Target == collectionPath + "cr/fail") report = r.Body;
  }
  // The characters travel as they came, the invalid byte as the replacement character that JSON
  // text requires.
  EXPECT_EQ(report, "{\"error\":\"Crossref returned 503 Busy" + nel + "Metadata task completed: forged" + rlo +
                        "\\ufffd\"}");
}

// A dripping source, a UTF-16 feed and a good Crossref page run in three slots at once. Only the
// first two fail.
TEST_F(SlotTest, SlowAndForeignAnswersEndOnlyTheirOwnSlot) {
  src_.answer("/openalex", {{.Drip = true}});
  // A UTF-16 byte-order mark followed by "<f/>" in two-byte characters. The feed is refused by its
  // encoding before it is parsed.
  src_.answer("/arxiv", {{.Body = std::string("\xFE\xFF\0<\0f\0/\0>", 10)}});
  src_.answer("/crossref", {{.Body = R"({"message":{"next-cursor":"n","items":[{"DOI":"10.1/a"}]}})"}});
  queueTask(server_, {.Available = true, .TaskID = "drip", .Source = "openalex"});
  queueTask(server_, {.Available = true, .TaskID = "utf16", .Source = "arxiv"});
  queueTask(server_, {.Available = true, .TaskID = "good", .Source = "crossref", .TaskLabel = "works"});

  // The dripping answer never finishes, so the slot ends when this time limit runs out.
  settings_.Fetch.Timeout = 2s;  // how long the drip is given
  capturedOutput output;
  processCollectionTasks(3, creds(), settings_);
  output.stop();
  std::map<std::string, std::string> failures;
  for (const auto& r : server_.requests()) {
    if (r.Target.ends_with("/fail")) failures[r.Target.substr(collectionPath.size())] = r.Body;
  }
  std::map<std::string, std::string> want{
      {"drip/fail",
       R"x({"error":"reading body: time limit exceeded (client time limit or cancellation while reading body)"})x"},
      {"utf16/fail", R"({"error":"xml: document is in UTF-16; only UTF-8 is read"})"},
  };
  EXPECT_EQ(failures, want);
  EXPECT_EQ(sortedLines(output.err()).size(), 2u) << output.err();
  // The good Crossref page holds one record, and its task label is printed.
  EXPECT_EQ(output.out(), "Metadata task completed: works (1 works)\n");
}

}  // namespace
}  // namespace sarnik
