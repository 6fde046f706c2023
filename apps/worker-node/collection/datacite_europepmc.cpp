// DataCite DOIs (paged by page number) and Europe PMC search (paged by cursor mark): one
// request each, no identification of the node, and a 429 ends the fetch with the wait it asks.

#include <limits>

#include "apps/worker-node/collection/collection.h"
#include "apps/worker-node/collection/page.h"
#include "platform/http/http.h"
#include "platform/text/text.h"

namespace sarnik {
namespace {

using recordList = std::optional<json::compactArray>;

struct dataCiteAnswer {
  recordList Data;
};
constexpr auto jsonRecord(const dataCiteAnswer*) {
  return json::record<dataCiteAnswer>("dataCiteAnswer", json::field("data", &dataCiteAnswer::Data));
}

struct europePMCResultList {
  recordList Result;
};
constexpr auto jsonRecord(const europePMCResultList*) {
  return json::record<europePMCResultList>("europePMCAnswer", json::field("result", &europePMCResultList::Result));
}
struct europePMCAnswer {
  std::string NextCursorMark;
  europePMCResultList ResultList;
};
constexpr auto jsonRecord(const europePMCAnswer*) {
  return json::record<europePMCAnswer>("europePMCAnswer",
                                       json::field("nextCursorMark", &europePMCAnswer::NextCursorMark),
                                       json::field("resultList", &europePMCAnswer::ResultList));
}

bool isDataCite(const collectionTask& task) { return task.Source == "datacite"; }

size_t count(const recordList& records) { return records ? records->Count : 0; }

}  // namespace

std::string dataCitePageNumber(std::string_view cursor) {
  return cursor.empty() || cursor == "*" ? "1" : std::string(cursor);
}

std::string dataCiteNextCursor(std::string_view cursor, int64_t perPage, size_t records) {
  if (perPage < 0 || static_cast<uint64_t>(perPage) != records) return {};
  int64_t page = text::parseInt64Saturating(cursor).value_or(0);  // out of range: the limit
  if (page < 1) page = 1;
  // One past the largest page number still counts on, rather than wrapping to a negative one.
  if (page == std::numeric_limits<int64_t>::max()) return "9223372036854775808";
  return std::to_string(page + 1);
}

std::string europePMCNextCursor(std::string_view cursor, std::string_view nextCursorMark, size_t records) {
  if (nextCursorMark == cursor || records == 0) return {};
  return std::string(nextCursorMark);
}

Result<pageResult> decodeJSONSourceAnswer(std::string_view body, const collectionTask& task) {
  if (isDataCite(task)) {
    dataCiteAnswer answer;
    if (Error err = json::decode(body, answer)) return err;
    std::string next = dataCiteNextCursor(task.Cursor, task.PerPage, count(answer.Data));
    return pageResult{.NextCursor = std::move(next), .Records = std::move(answer.Data)};
  }
  europePMCAnswer answer;
  if (Error err = json::decode(body, answer)) return err;
  std::string next = europePMCNextCursor(task.Cursor, answer.NextCursorMark, count(answer.ResultList.Result));
  return pageResult{.NextCursor = std::move(next), .Records = std::move(answer.ResultList.Result)};
}

Result<pageResult> fetchJSONSourcePage(std::string_view baseURL, collectionTask task, const fetchOptions& opt) {
  std::vector<std::pair<std::string, std::string>> params;
  if (isDataCite(task)) {
    params = {{"page[number]", dataCitePageNumber(task.Cursor)}, {"page[size]", std::to_string(task.PerPage)}};
    if (!task.Filter.empty()) params.emplace_back("published", task.Filter);
  } else {
    params = {{"cursorMark", task.Cursor.empty() ? "*" : task.Cursor},
              {"format", "json"},
              {"pageSize", std::to_string(task.PerPage)},
              {"query", task.Filter},
              {"resultType", "core"}};
  }
  Result<http::response> res =
      http::send(pageRequest(std::string(baseURL) + "?" + http::encodeQuery(std::move(params)), opt));
  if (!res) return res.error();
  if (res->Body.size() > maxPageBytes) return Error::make(pageTooLarge(task.Source));
  if (res->Status == 429) {
    return Error::make(task.Source + " rate limited; retry after " +
                       std::to_string(jsonSourceRetryAfter(res->headerValue("Retry-After"))) + " seconds");
  }
  if (res->Status < 200 || res->Status > 299) return sourceReturned(task.Source, *res);
  return decodeJSONSourceAnswer(res->Body, task);
}

}  // namespace sarnik
