// The node binary harvesting for real: eight slots claim tasks of all five sources from a
// loopback Sarnik server and fetch their pages over HTTPS through HTTPS_PROXY from a loopback
// TLS server that answers for the sources' own host names, trusted through SSL_CERT_FILE.

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/worker-node/collection/testing/harvest_server.h"
#include "apps/worker-node/collection/testing/source_server.h"
#include "platform/http/testing/loopback.h"
#include "tests/node_support/run_node.h"
#include "tests/support/sorted_lines.h"
#include "tests/support/temp_dir.h"

namespace {

using collection_testing::harvestServer;
using collection_testing::sourceServer;
using testing_support::runNode;
using testing_support::runResult;
using testing_support::sortedLines;
using testing_support::tempDir;

constexpr const char* arxivFeed = R"(<?xml version="1.0" encoding="UTF-8"?>
<feed xmlns="http://www.w3.org/2005/Atom" xmlns:arxiv="http://arxiv.org/schemas/atom">
  <entry><id>http://arxiv.org/abs/1</id><title>One &amp; two</title>
    <author><name>A</name></author><arxiv:doi>10.1/a</arxiv:doi></entry>
  <entry><id>http://arxiv.org/abs/2</id><title>Three</title></entry>
</feed>
)";

TEST(NodeHarvest, EightSlotsThroughTheProxyOneSourceFailing) {
  tempDir dir;
  dir.writeScript("bin/df",
                  "#!/bin/sh\n"
                  "echo 'Filesystem 1024-blocks Used Available Capacity Mounted on'\n"
                  "echo '/dev/x 1000 2 998 1% /'\n");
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

  harvestServer server;
  const char* const tasks[][2] = {{"oa1", "openalex"}, {"oa2", "openalex"}, {"cr1", "crossref"},
                                  {"dc1", "datacite"}, {"dc2", "datacite"}, {"ep1", "europepmc"},
                                  {"ax1", "arxiv"},    {"ax2", "arxiv"}};
  for (const auto& t : tasks) {
    server.queueTask({.Available = true, .TaskID = t[0], .Source = t[1], .TaskLabel = std::string("L-") + t[0],
                      .Query = "q", .Cursor = "", .PerPage = 10});
  }
  server.start();

  dir.writeFile("config/sarnik/node.json",
                "{\n  \"server\": \"" + server.url() +
                    "\",\n  \"node_id\": \"node-7\",\n  \"token\": \"tok-1\",\n  \"node_label\": \"lab\",\n"
                    "  \"inventory_interval_minutes\": 0,\n  \"heartbeat_interval_minutes\": 0,\n"
                    "  \"last_inventory_at\": 0,\n  \"last_heartbeat_at\": 0\n}\n",
                0600);
  runResult r = runNode({"-server", server.url(), "-credential-file", dir.join("config/sarnik/node.json"),
                         "-no-autostart", "-label", "lab"},
                        {{"HOME", dir.path()},
                         {"PATH", dir.join("bin")},
                         {"HTTPS_PROXY", proxy.url()},
                         {"SSL_CERT_FILE", cert.CertFile}});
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

}  // namespace
