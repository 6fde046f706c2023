#pragma once
// Harvesting: collection slots claim tasks from the Sarnik server, fetch one page of work
// records for each from a public scholarly source, and report the page or the failure.
//
//   processCollectionTasks(pol.CollectionParallelism, creds);  // returns when every slot ended
//   Result<pageResult> page = fetchArxivPage(sources::arxiv, task);  // one page; arXiv only
//   if (!page) ... page.error() ...
//
// The fetchers take the source's base address so that tests can point them at loopback; the
// node itself always uses the built-in addresses in sources::.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/worker-node/server/credentials.h"
#include "platform/error/error.h"
#include "platform/json/json.h"

namespace sarnik {

// The claim answer.
struct collectionTask {
  bool Available = false;
  std::string TaskID{};
  std::string Source{};
  std::string TaskLabel{};
  std::string Query{};
  std::string Filter{};
  std::string Cursor{};
  int64_t PerPage = 0;
  std::string OpenAlexMailto{};
  std::string OpenAlexAPIKey{};
  int64_t OpenAlexSlot = 0;  // accepted, not used
};
constexpr auto jsonRecord(const collectionTask*) {
  using R = collectionTask;
  return json::record<R>("collectionTask", json::field("available", &R::Available),
                         json::field("task_id", &R::TaskID), json::field("source", &R::Source),
                         json::field("task_label", &R::TaskLabel), json::field("query", &R::Query),
                         json::field("filter", &R::Filter), json::field("cursor", &R::Cursor),
                         json::field("per_page", &R::PerPage),
                         json::field("openalex_mailto", &R::OpenAlexMailto),
                         json::field("openalex_api_key", &R::OpenAlexAPIKey),
                         json::field("openalex_account_slot", &R::OpenAlexSlot));
}

// What every page fetcher gives when it obtained a page: the next cursor ("" when the source
// has no further page) and the page's work records in the source's order.
struct pageResult {
  std::string NextCursor;
  // All records in one text, already in the form they are uploaded in: "[", each record
  // compacted, with <, >, &, U+2028 and U+2029 escaped, otherwise as received (for arXiv, the
  // record built from one entry), joined by ",", then "]". Written while the answer is read, so
  // a page of millions of tiny records costs its bytes, not a string per record. Absent when
  // the answer had no list, which the server receives as null.
  std::optional<json::compactArray> Records;
};

// The built-in base addresses of the five sources.
namespace sources {
inline constexpr std::string_view openAlex = "https://api.openalex.org/works";
inline constexpr std::string_view crossref = "https://api.crossref.org/works";
inline constexpr std::string_view dataCite = "https://api.datacite.org/dois";
inline constexpr std::string_view europePMC = "https://www.ebi.ac.uk/europepmc/webservices/rest/search";
inline constexpr std::string_view arxiv = "https://export.arxiv.org/api/query";
}  // namespace sources

struct fetchOptions {
  // Overall limit of each request: connecting, waiting and reading the whole body.
  std::chrono::seconds Timeout{45};
  // The rate-limit waits of OpenAlex and Crossref; empty: the calling thread sleeps.
  std::function<void(int64_t seconds)> Sleep;
};

[[nodiscard]] Result<pageResult> fetchOpenAlexPage(std::string_view baseURL, collectionTask task,
                                                 const fetchOptions& opt = {});
[[nodiscard]] Result<pageResult> fetchCrossrefPage(std::string_view baseURL, collectionTask task,
                                                 const fetchOptions& opt = {});
// DataCite for the source "datacite", Europe PMC for any other.
[[nodiscard]] Result<pageResult> fetchJSONSourcePage(std::string_view baseURL, collectionTask task,
                                                 const fetchOptions& opt = {});
[[nodiscard]] Result<pageResult> fetchArxivPage(std::string_view baseURL, collectionTask task,
                                                 const fetchOptions& opt = {});

// Where the slots fetch from and how; the defaults are what the node uses.
struct harvestSettings {
  std::string OpenAlex{sources::openAlex};
  std::string Crossref{sources::crossref};
  std::string DataCite{sources::dataCite};
  std::string EuropePMC{sources::europePMC};
  std::string Arxiv{sources::arxiv};
  fetchOptions Fetch;
};

// The fetcher for a task's source, compared byte for byte; anything unknown goes to OpenAlex.
// An allocation that fails while the page is fetched and read is this fetch's error, so that
// one oversized answer ends only its own task.
[[nodiscard]] Result<pageResult> fetchPage(const collectionTask& task, const harvestSettings& settings = {});

// Runs between one and eight slots (parallelism bounded to 1..8), each on its own thread with
// its own copy of the credentials, and returns when all have ended. A slot's error is printed
// as "Metadata collection slot N skipped: ..." and goes no further.
void processCollectionTasks(int64_t parallelism, credentials creds, const harvestSettings& settings = {});

// One slot: claim, fetch one page, report completion or failure. Uses Server and Token only.
[[nodiscard]] Error processCollectionTask(credentials creds, const harvestSettings& settings = {});

}  // namespace sarnik
