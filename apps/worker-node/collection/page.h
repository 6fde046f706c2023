#pragma once
// The steps of a page fetch that involve no network: reading answers, the cursor rules, the
// completion body. The fetchers use them; so do the tests, the fuzz targets and the benchmarks.
//
//   Result<pageResult> page = decodeOpenAlexAnswer(body);
//   std::string upload = completionBody(std::move(*page));  // {"next_cursor":...,"results":[...]}

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "apps/worker-node/collection/collection.h"
#include "platform/error/error.h"
#include "platform/http/http.h"

namespace sarnik {

// The most of a source answer a page may hold; one byte more is read to notice a longer one.
inline constexpr size_t maxPageBytes = size_t{8} << 20;
static_assert(maxPageBytes % (size_t{1} << 20) == 0, "the limit is named in whole MiB");
// The error of a page over the limit: "<source> metadata page exceeds 8 MiB".
inline std::string pageTooLarge(std::string_view source) {
  return std::string(source) + " metadata page exceeds " + std::to_string(maxPageBytes >> 20) + " MiB";
}
inline constexpr size_t pageWindowBytes = maxPageBytes + 1;

// The error of an answer outside 2xx: "<source> returned <status line's code and reason>". The
// reason phrase is the source's own text, so it is shown made printable.
Error sourceReturned(std::string_view source, const http::response& res);

// A GET of a source page: the window as body cap (cut, not failed, so that the caller tells a
// long page by its size), the fetch's time limit, redirects to public https addresses only.
http::request pageRequest(std::string url, const fetchOptions& opt);


// The wait before the next OpenAlex or Crossref attempt (0 to 3) after a 429: Retry-After when
// it reads within range and is 1 or more, else 5, 10, 20, 40 seconds.
int64_t rateLimitWait(const std::optional<std::string>& retryAfter, int attempt);
// The wait that a DataCite or Europe PMC 429 asks for: Retry-After (unreadable counts as 0,
// out of range as the limit), 900 when below 60.
int64_t jsonSourceRetryAfter(const std::optional<std::string>& retryAfter);

// Source answers, decoded into a page. Each record is written once, compacted and escaped for
// the upload, into the page's one text of records.
[[nodiscard]] Result<pageResult> decodeOpenAlexAnswer(std::string_view body);
[[nodiscard]] Result<pageResult> decodeCrossrefAnswer(std::string_view body);
// DataCite when task.Source is "datacite", Europe PMC otherwise; the cursor rules need the task.
[[nodiscard]] Result<pageResult> decodeJSONSourceAnswer(std::string_view body, const collectionTask& task);
// An Atom feed read strictly; each entry becomes one arXiv work record.
[[nodiscard]] Result<pageResult> decodeArxivFeed(std::string_view body, const collectionTask& task);

// Cursor rules.
std::string dataCitePageNumber(std::string_view cursor);  // what page[number] sends
std::string dataCiteNextCursor(std::string_view cursor, int64_t perPage, size_t records);
std::string europePMCNextCursor(std::string_view cursor, std::string_view nextCursorMark, size_t records);
int64_t arxivStart(std::string_view cursor);
std::string arxivNextCursor(int64_t start, int64_t perPage, size_t entries);

// The completion report's body: "next_cursor", then "results" with the records as they stand
// (null when the list is absent). It is made from the page's text of records, the cursor put
// in front of it in place where its reserve allows, so the records are not copied again.
std::string completionBody(pageResult page);

}  // namespace sarnik
