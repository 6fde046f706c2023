// The node binary harvesting for real: eight slots claim tasks of all five sources from a
// loopback Sarnik server and fetch their pages over HTTPS through HTTPS_PROXY from a loopback
// TLS server that answers for the sources' own host names, trusted through SSL_CERT_FILE.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "apps/worker-node/collection/testing/openalex_page.h"
#include "apps/worker-node/collection/testing/source_server.h"
#include "apps/worker-node/collection/testing/task_claims.h"
#include "apps/worker-node/server/testing/fake_server.h"
#include "platform/http/testing/loopback.h"
#include "tests/node_support/node_process.h"
#include "tests/node_support/run_node.h"
#include "tests/support/file_helpers.h"
#include "tests/support/run_program.h"
#include "tests/support/sorted_lines.h"
#include "tests/support/temp_dir.h"

namespace {

using sarnik::collection::testing::openAlexPage;
using sarnik::collection::testing::queueTask;
using sarnik::collection::testing::sourceAnswer;
using sarnik::collection::testing::sourceServer;
using sarnik::server::testing::completeKey;
using sarnik::server::testing::configKey;
using sarnik::server::testing::fakeServer;
using sarnik::server::testing::heartbeatKey;
using sarnik::support::testing::nodeBinary;
using sarnik::support::testing::nodeExit;
using sarnik::support::testing::nodeProcess;
using sarnik::support::testing::readFile;
using sarnik::support::testing::runNode;
using sarnik::support::testing::runProgram;
using sarnik::support::testing::runResult;
using sarnik::support::testing::sanitizedBuild;
using sarnik::support::testing::sortedLines;
using sarnik::support::testing::tempDir;

constexpr const char* arxivFeed = R"(<?xml version="1.0" encoding="UTF-8"?>
<feed xmlns="http://www.w3.org/2005/Atom" xmlns:arxiv="http://arxiv.org/schemas/atom">
  <entry><id>http://arxiv.org/abs/1</id><title>One &amp; two</title>
    <author><name>A</name></author><arxiv:doi>10.1/a</arxiv:doi></entry>
  <entry><id>http://arxiv.org/abs/2</id><title>Three</title></entry>
</feed>
)";

// A home with a df for the inventory and the credentials of an enrolled node of server, whose
// heartbeat and inventory were last sent at reportsAt (Unix seconds).
void prepareHome(tempDir& dir, const std::string& server, int64_t reportsAt = 0) {
  dir.writeScript("bin/df",
                  "#!/bin/sh\n"
                  "echo 'Filesystem 1024-blocks Used Available Capacity Mounted on'\n"
                  "echo '/dev/x 1000 2 998 1% /'\n");
  dir.writeFile("config/sarnik/node.json",
                "{\n  \"server\": \"" + server +
                    "\",\n  \"node_id\": \"node-7\",\n  \"token\": \"tok-1\",\n  \"node_label\": \"lab\",\n"
                    "  \"inventory_interval_minutes\": 0,\n  \"heartbeat_interval_minutes\": 0,\n"
                    "  \"last_inventory_at\": " + std::to_string(reportsAt) + ",\n  \"last_heartbeat_at\": " +
                    std::to_string(reportsAt) + "\n}\n",
                0600);
}

std::vector<std::string> nodeArgs(tempDir& dir, const std::string& server) {
  return {"-server", server, "-credential-file", dir.join("config/sarnik/node.json"), "-no-autostart", "-label", "lab"};
}

std::map<std::string, std::string> nodeEnv(tempDir& dir, const sarnik::http::testing::forwardProxy& proxy,
                                           const sarnik::http::testing::certificate& cert) {
  return {{"HOME", dir.path()},
          {"PATH", dir.join("bin")},
          {"HTTPS_PROXY", proxy.url()},
          {"SSL_CERT_FILE", cert.CertFile}};
}

TEST(NodeHarvest, EightSlotsThroughTheProxyOneSourceFailing) {
  tempDir dir;
  const auto cert = sarnik::http::testing::makeCertificate(dir.path());

  sourceServer sources(cert);
  sources.answer("/works", {{.Body = R"({"meta":{"next_cursor":"n2"},"results":[{"id":"W1"},{"id":"W2"}]})"}},
                 "api.openalex.org");
  sources.answer("/works", {{.Status = 503}}, "api.crossref.org");
  sources.answer("/dois", {{.Body = R"({"data":[{"id":"10.5/x"}]})"}}, "api.datacite.org");
  sources.answer("/europepmc/webservices/rest/search",
                 {{.Body = R"({"nextCursorMark":"AoE","resultList":{"result":[{"id":"1"},{"id":"2"},{"id":"3"}]}})"}},
                 "www.ebi.ac.uk");
  sources.answer("/api/query", {{.Body = arxivFeed, .Headers = {{"Content-Type", "application/atom+xml"}}}},
                 "export.arxiv.org");
  sources.start();
  sarnik::http::testing::forwardProxy proxy(sources.port());

  fakeServer server;
  server.serveHarvest();
  const char* const tasks[][2] = {{"oa1", "openalex"}, {"oa2", "openalex"}, {"cr1", "crossref"},
                                  {"dc1", "datacite"}, {"dc2", "datacite"}, {"ep1", "europepmc"},
                                  {"ax1", "arxiv"},    {"ax2", "arxiv"}};
  for (const auto& t : tasks) {
    queueTask(server, {.Available = true, .TaskID = t[0], .Source = t[1], .TaskLabel = std::string("L-") + t[0],
                      .Query = "q", .Cursor = "", .PerPage = 10});
  }

  prepareHome(dir, server.url());
  runResult r = runNode(nodeArgs(dir, server.url()), nodeEnv(dir, proxy, cert));
  EXPECT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_EQ(sortedLines(r.Stdout), (std::vector<std::string>{
                                       "Heartbeat uploaded",
                                       "Inventory uploaded",
                                       "Metadata task completed: L-ax1 (2 works)",
                                       "Metadata task completed: L-ax2 (2 works)",
                                       "Metadata task completed: L-dc1 (1 works)",
                                       "Metadata task completed: L-dc2 (1 works)",
                                       "Metadata task completed: L-ep1 (3 works)",
                                       "Metadata task completed: L-oa1 (2 works)",
                                       "Metadata task completed: L-oa2 (2 works)",
                                   }));
  EXPECT_NE(r.Stderr.find("skipped: Crossref returned 503 Service Unavailable"), std::string::npos) << r.Stderr;

  // Every source was reached through the proxy under its own name, on the standard port.
  std::set<std::string> connects;
  for (const std::string& line : proxy.requestLines()) connects.insert(line.substr(0, line.find(' ', 8)));
  EXPECT_EQ(connects, (std::set<std::string>{"CONNECT api.crossref.org:443", "CONNECT api.datacite.org:443",
                                             "CONNECT api.openalex.org:443", "CONNECT export.arxiv.org:443",
                                             "CONNECT www.ebi.ac.uk:443"}));

  // Eight claims, seven completions and one failure report, all before the heartbeat.
  const auto seen = server.requests();
  std::multiset<std::string> reports;
  size_t claims = 0, heartbeat = seen.size(), lastReport = 0;
  for (size_t i = 0; i < seen.size(); ++i) {
    const std::string& t = seen[i].Target;
    if (t.ends_with("/claim")) ++claims;
    if (t.ends_with("/complete") || t.ends_with("/fail")) {
      reports.insert(t.substr(t.rfind('/', t.size() - (t.ends_with("/fail") ? 6 : 10)) + 1));
      lastReport = i;
    }
    if (t.ends_with("/heartbeat")) heartbeat = i;
  }
  EXPECT_EQ(claims, 8u);
  EXPECT_EQ(reports, (std::multiset<std::string>{"ax1/complete", "ax2/complete", "cr1/fail", "dc1/complete",
                                                 "dc2/complete", "ep1/complete", "oa1/complete", "oa2/complete"}));
  ASSERT_LT(heartbeat, seen.size());
  EXPECT_GT(heartbeat, lastReport);
  for (const auto& req : seen) {
    if (req.Target.ends_with("cr1/fail")) {
      EXPECT_EQ(req.Body, R"({"error":"Crossref returned 503 Service Unavailable"})");
    }
    if (req.Target.ends_with("oa1/complete")) {
      EXPECT_EQ(req.Body, R"({"next_cursor":"n2","results":[{"id":"W1"},{"id":"W2"}]})");
    }
  }
}

// Hostile pages within the 8 MiB window: head, then first and as many copies of next as fit,
// then tail.
std::string fillPage(const std::string& head, std::string_view first, std::string_view next, std::string_view tail) {
  std::string page = head;
  page += first;
  while (page.size() + next.size() + tail.size() <= size_t{8} << 20) page += next;
  return page += tail;
}

std::string feedOfEmptyEntries() { return fillPage("<feed>", "<entry/>", "<entry/>", "</feed>"); }

// The completion reports that reached the server, by target.
std::map<std::string, std::string> completions(const fakeServer& server) {
  std::map<std::string, std::string> out;
  for (const auto& req : server.requests()) {
    if (req.Target.ends_with("/complete")) out[req.Target] = req.Body;
  }
  return out;
}

// Eight slots each given a feed that uploads ten times its size, in one gigabyte of address
// space and in a quarter of that: a slot that finds no memory reports its task as failed; the
// process is never killed, and every task is reported one way or the other. The small space
// runs a few times, since which slot runs short differs from run to run.
TEST(NodeHarvest, EightHostileFeedsWithinLittleAddressSpace) {
  if (sanitizedBuild) {
    GTEST_SKIP() << "a sanitized node reserves terabytes of shadow memory at start; the normal build and the "
                    "release run this case";
  }
  tempDir dir;
  const auto cert = sarnik::http::testing::makeCertificate(dir.path());
  sourceServer sources(cert);
  const std::string feed = feedOfEmptyEntries();
  sources.answer("/api/query", {{.Body = feed}}, "export.arxiv.org");
  sources.start();
  sarnik::http::testing::forwardProxy proxy(sources.port());
  const std::string record = R"({"authors":[],"doi":"","id":"","published":"","summary":"","title":"","updated":""})";
  const size_t entries = (feed.size() - 13) / 8;

  const std::pair<const char*, int> spaces[] = {{"1073741824", 1}, {"268435456", 4}};
  for (const auto& [space, runs] : spaces) {
    for (int run = 1; run <= runs; ++run) {
      SCOPED_TRACE(std::string("address space ") + space + ", run " + std::to_string(run));
      fakeServer server;
      server.serveHarvest();
      for (int i = 1; i <= 8; ++i) {
        queueTask(server, {.Available = true, .TaskID = "ax" + std::to_string(i), .Source = "arxiv", .PerPage = 10});
      }
      server.answer(completeKey, 200, R"({"works_processed":1})");
      prepareHome(dir, server.url());

      std::vector<std::string> args{std::string("--as=") + space, "--", nodeBinary()};
      for (const std::string& a : nodeArgs(dir, server.url())) args.push_back(a);
      runResult r = runProgram("/usr/bin/prlimit", args, nodeEnv(dir, proxy, cert));
      EXPECT_EQ(r.Status, 0) << r.Stderr;  // -1: ended by a signal

      // Every claim that reached the server handed out a task, and every one of them is reported.
      std::set<std::string> reported;
      size_t claims = 0, failed = 0;
      for (const auto& req : server.requests()) {
        const std::string& t = req.Target;
        if (t.ends_with("/claim")) ++claims;
        if (!t.ends_with("/complete") && !t.ends_with("/fail")) continue;
        reported.insert(t.substr(0, t.rfind('/')));
        if (t.ends_with("/fail")) {
          ++failed;
          EXPECT_NE(req.Body.find("out of memory"), std::string::npos) << req.Body;
        }
      }
      EXPECT_EQ(claims, 8u) << r.Stderr;
      EXPECT_EQ(reported.size(), claims) << r.Stderr;
      for (const auto& [target, body] : completions(server)) {
        SCOPED_TRACE(target);
        EXPECT_EQ(body.size(),
                  std::string(R"({"next_cursor":"","results":[]})").size() + entries * (record.size() + 1) - 1);
      }
      // One line per slot: completed, or skipped with the memory error.
      size_t slotLines = 0;
      for (const std::string& line : sortedLines(r.Stdout + r.Stderr)) {
        if (line.starts_with("Metadata task completed:")) ++slotLines;
        if (line.starts_with("Metadata collection slot ")) {
          ++slotLines;
          EXPECT_NE(line.find("out of memory"), std::string::npos) << line;
        }
      }
      EXPECT_EQ(slotLines, 8u) << r.Stdout << r.Stderr;
      std::printf("eight hostile feeds in %s bytes of address space: %zu completed, %zu failed for want of memory\n",
                  space, completions(server).size(), failed);
    }
  }
}

// The node run with its own peak resident size. A forked child's peak counts the pages it shares
// with the test process at the fork, and this process holds every page of these tests; GNU time,
// small itself, forks the node afresh and reports the node's peak alone (KiB, last line).
struct measuredExit {
  nodeExit Exit;
  long PeakKiB = 0;
};
measuredExit runMeasured(tempDir& dir, const std::vector<std::string>& nodeArgs,
                         std::map<std::string, std::string> env) {
  const std::string report = dir.join("peak-rss");
  std::vector<std::string> args{"-f", "%M", "-o", report, "--", nodeBinary()};
  args.insert(args.end(), nodeArgs.begin(), nodeArgs.end());
  nodeProcess node("/usr/bin/time", args, std::move(env));
  measuredExit r{.Exit = node.wait(std::chrono::seconds(120))};
  std::istringstream lines(readFile(report));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) r.PeakKiB = std::atol(line.c_str());
  }
  return r;
}

// One slot's peak resident size on each hostile page shape stays within twice what it received
// and uploaded, plus 24 MiB for the program itself.
TEST(NodeHarvest, OneSlotsPeakMemoryOnHostilePages) {
  struct row {
    const char* Shape;
    std::string Source;
    std::string Page;
  };
  const row rows[] = {
      {"4.2 M records of one digit", "openalex", fillPage(R"({"results":[)", "1", ",1", "]}")},
      {"2.8 M empty objects", "crossref", fillPage(R"({"message":{"items":[)", "{}", ",{}", "]}}")},
      {"2.8 M empty arrays", "datacite", fillPage(R"({"data":[)", "[]", ",[]", "]}")},
      {"one string of '<', each escaped to six bytes", "europepmc",
       fillPage(R"({"resultList":{"result":[")", "<", "<", R"("]}})")},
      {"1 M empty entries", "arxiv", feedOfEmptyEntries()},
      {"one entry of 932,000 empty authors", "arxiv",
       fillPage("<feed><entry>", "<author/>", "<author/>", "</entry></feed>")},
  };
  tempDir dir;
  const auto cert = sarnik::http::testing::makeCertificate(dir.path());
  sourceServer sources(cert);
  // Each source answers its rows' pages in turn, one per run.
  const std::map<std::string, std::pair<std::string, std::string>> routes{
      {"openalex", {"/works", "api.openalex.org"}},
      {"crossref", {"/works", "api.crossref.org"}},
      {"datacite", {"/dois", "api.datacite.org"}},
      {"europepmc", {"/europepmc/webservices/rest/search", "www.ebi.ac.uk"}},
      {"arxiv", {"/api/query", "export.arxiv.org"}}};
  for (const auto& [source, route] : routes) {
    std::vector<sourceAnswer> answers;
    for (const row& r : rows) {
      if (r.Source == source) answers.push_back({.Body = r.Page});
    }
    sources.answer(route.first, std::move(answers), route.second);
  }
  sources.start();
  sarnik::http::testing::forwardProxy proxy(sources.port());

  for (const row& r : rows) {
    SCOPED_TRACE(r.Shape);
    fakeServer server;
    server.serveHarvest();
    server.answer(
        configKey, 200,
        R"({"uploads_enabled":true,"collection_parallelism":1,"heartbeat_interval_minutes":0,"inventory_interval_minutes":0})");
    queueTask(server, {.Available = true, .TaskID = "t", .Source = r.Source, .PerPage = 10});
    server.answer(completeKey, 200, R"({"works_processed":1})");
    prepareHome(dir, server.url());
    const measuredExit run = runMeasured(dir, nodeArgs(dir, server.url()), nodeEnv(dir, proxy, cert));
    const nodeExit& end = run.Exit;
    EXPECT_EQ(end.Status, 0) << end.Stderr;
    const auto uploads = completions(server);
    ASSERT_EQ(uploads.size(), 1u) << end.Stderr;
    const size_t uploaded = uploads.begin()->second.size();
    const long boundKiB = static_cast<long>((2 * (r.Page.size() + uploaded) + (size_t{24} << 20)) >> 10);
    if (!sanitizedBuild) {
      EXPECT_GT(run.PeakKiB, 0);
      EXPECT_LE(run.PeakKiB, boundKiB);
    }
    std::printf("%s (%s): received %zu bytes, uploaded %zu, peak RSS %ld KiB (bound %ld KiB)\n", r.Shape,
                r.Source.c_str(), r.Page.size(), uploaded, run.PeakKiB, boundKiB);
  }
}

// Eight slots over eight 8 MiB pages of real OpenAlex records: above the peak of a run whose
// eight claims find no task, each slot holds at most twice its page (the page as received and
// its records as uploaded).
TEST(NodeHarvest, RealOpenAlexPagesWithinTwiceThePagePerSlot) {
  if (sanitizedBuild) {
    GTEST_SKIP() << "a sanitized node's memory is mostly its shadow; the normal build and the release run this case";
  }
  size_t records = 0;
  const std::optional<std::string> page =
      openAlexPage(std::filesystem::path(SARNIK_REAL_FIXTURES_DIR) / "openalex", records);
  ASSERT_TRUE(page.has_value());
  tempDir dir;
  const auto cert = sarnik::http::testing::makeCertificate(dir.path());
  sourceServer sources(cert);
  sources.answer("/works", {{.Body = *page}}, "api.openalex.org");
  sources.start();
  sarnik::http::testing::forwardProxy proxy(sources.port());

  // The two runs differ in their tasks alone: the heartbeat and the inventory are not due.
  const auto peakKiB = [&](int tasks) {
    fakeServer server;
    server.serveHarvest();
    server.answer(
        configKey, 200,
        R"({"uploads_enabled":true,"collection_parallelism":8,"heartbeat_interval_minutes":60,"inventory_interval_minutes":60})");
    for (int i = 1; i <= tasks; ++i) {
      queueTask(server, {.Available = true, .TaskID = "oa" + std::to_string(i), .Source = "openalex", .PerPage = 200});
    }
    prepareHome(dir, server.url(), static_cast<int64_t>(std::time(nullptr)));
    const measuredExit run = runMeasured(dir, nodeArgs(dir, server.url()), nodeEnv(dir, proxy, cert));
    EXPECT_EQ(run.Exit.Status, 0) << run.Exit.Stderr;
    EXPECT_EQ(completions(server).size(), static_cast<size_t>(tasks)) << run.Exit.Stderr;
    EXPECT_TRUE(server.requestsTo(heartbeatKey).empty());
    EXPECT_GT(run.PeakKiB, 0);
    return run.PeakKiB;
  };
  const long idle = peakKiB(0);
  const long busy = peakKiB(8);
  const double perSlot = static_cast<double>(busy - idle) * 1024 / 8 / static_cast<double>(page->size());
  EXPECT_LE(perSlot, 2.0);
  std::printf("eight real 8 MiB OpenAlex pages (%zu records each): peak RSS %ld KiB, idle %ld KiB, %.2fx the page per slot\n",
              records, busy, idle, perSlot);
}

}  // namespace
