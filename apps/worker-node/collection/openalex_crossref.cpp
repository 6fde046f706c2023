// OpenAlex and Crossref works: cursor-paged, identified by User-Agent and contact address, and
// rate limited with 429 answers that the fetch waits out a bounded number of times.

#include <thread>

#include "apps/worker-node/collection/collection.h"
#include "apps/worker-node/collection/page.h"
#include "apps/worker-node/version.h"
#include "platform/http/http.h"

namespace sarnik {
namespace {

using recordList = std::optional<json::compactArray>;

struct openAlexMeta {
  std::string NextCursor;
};
constexpr auto jsonRecord(const openAlexMeta*) {
  return json::record<openAlexMeta>("openAlexPage", json::field("next_cursor", &openAlexMeta::NextCursor));
}
struct openAlexPage {
  openAlexMeta Meta;
  recordList Results;
};
constexpr auto jsonRecord(const openAlexPage*) {
  return json::record<openAlexPage>("openAlexPage", json::field("meta", &openAlexPage::Meta),
                                    json::field("results", &openAlexPage::Results));
}

struct crossrefMessage {
  std::string NextCursor;
  recordList Items;
};
constexpr auto jsonRecord(const crossrefMessage*) {
  return json::record<crossrefMessage>("crossrefAnswer", json::field("next-cursor", &crossrefMessage::NextCursor),
                                       json::field("items", &crossrefMessage::Items));
}
struct crossrefAnswer {
  crossrefMessage Message;
};
constexpr auto jsonRecord(const crossrefAnswer*) {
  return json::record<crossrefAnswer>("crossrefAnswer", json::field("message", &crossrefAnswer::Message));
}

// The thirteen OpenAlex work fields a page asks for.
constexpr std::string_view openAlexSelect =
    "id,doi,title,abstract_inverted_index,publication_date,cited_by_count,authorships,updated_date,language,type,"
    "topics,primary_topic,referenced_works";

// What tells the two sources apart within one fetch design.
struct cursorSource {
  std::string_view Name;  // "OpenAlex", "Crossref": starts every error text of its own
  std::string URL;
  std::string UserAgent;
  // Errors of the HTTP client as they are to be reported: OpenAlex's never show the request
  // address, which carries the API key.
  Error (*RequestRefused)(const Error&);
  Error (*ExchangeFailed)(const Error&);
  Error (*BodyReadFailed)(const Error&);
  Result<pageResult> (*Decode)(std::string_view body);
};

Error unchanged(const Error& err) { return err; }

Result<pageResult> fetchCursorPage(const cursorSource& src, const fetchOptions& opt) {
  for (int attempt = 0; attempt <= 4; ++attempt) {
    http::request req = pageRequest(src.URL, opt);
    req.Headers.push_back({"User-Agent", src.UserAgent});

    Result<http::response> res = http::send(req);
    if (!res) {
      const Error& err = res.error();
      if (err.find<http::requestRefused>() != nullptr) return src.RequestRefused(err);
      if (err.find<http::bodyReadFailure>() != nullptr) return src.BodyReadFailed(err);
      return src.ExchangeFailed(err);
    }
    // The size decides before the status does, so an oversized 429 or error page ends here too.
    if (res->Body.size() > maxPageBytes) {
      return Error::make(pageTooLarge(src.Name));
    }
    if (res->Status == 429 && attempt <= 3) {
      int64_t wait = rateLimitWait(res->headerValue("Retry-After"), attempt);
      if (wait > 60) {
        return Error::make(std::string(src.Name) + " daily budget exhausted; retry after " + std::to_string(wait) +
                           " seconds");
      }
      if (opt.Sleep) {
        opt.Sleep(wait);
      } else {
        std::this_thread::sleep_for(std::chrono::seconds(wait));
      }
      continue;
    }
    if (res->Status < 200 || res->Status > 299) return sourceReturned(src.Name, *res);
    return src.Decode(res->Body);
  }
  return Error::make("unreachable");  // attempt 4 always returns above
}

}  // namespace

Result<pageResult> decodeOpenAlexAnswer(std::string_view body) {
  openAlexPage answer;
  if (Error err = json::decode(body, answer)) return err;
  return pageResult{.NextCursor = std::move(answer.Meta.NextCursor), .Records = std::move(answer.Results)};
}

Result<pageResult> decodeCrossrefAnswer(std::string_view body) {
  crossrefAnswer answer;
  if (Error err = json::decode(body, answer)) return err;
  return pageResult{.NextCursor = std::move(answer.Message.NextCursor), .Records = std::move(answer.Message.Items)};
}

Result<pageResult> fetchOpenAlexPage(std::string_view baseURL, collectionTask task, const fetchOptions& opt) {
  std::vector<std::pair<std::string, std::string>> params{
      {"cursor", task.Cursor}, {"per-page", std::to_string(task.PerPage)}, {"select", std::string(openAlexSelect)}};
  if (!task.OpenAlexAPIKey.empty()) params.emplace_back("api_key", task.OpenAlexAPIKey);
  if (!task.Filter.empty()) params.emplace_back("filter", task.Filter);
  if (!task.OpenAlexMailto.empty()) params.emplace_back("mailto", task.OpenAlexMailto);
  if (!task.Query.empty()) params.emplace_back("search", task.Query);

  cursorSource src{
      .Name = "OpenAlex",
      .URL = std::string(baseURL) + "?" + http::encodeQuery(std::move(params)),
      .UserAgent = "SarnikNode/" + versionString() + " (" + task.OpenAlexMailto + ")",
      .RequestRefused = [](const Error&) { return Error::make("OpenAlex request could not be created"); },
      .ExchangeFailed = [](const Error&) { return Error::make("OpenAlex request failed"); },
      // The client's own text names the URL; only its payload, the cause, is passed on.
      .BodyReadFailed =
          [](const Error& err) {
            return Error::fromPayload(std::make_shared<http::bodyReadFailure>(*err.find<http::bodyReadFailure>()));
          },
      .Decode = decodeOpenAlexAnswer,
  };
  return fetchCursorPage(src, opt);
}

Result<pageResult> fetchCrossrefPage(std::string_view baseURL, collectionTask task, const fetchOptions& opt) {
  std::vector<std::pair<std::string, std::string>> params{{"cursor", task.Cursor},
                                                          {"rows", std::to_string(task.PerPage)}};
  if (!task.Filter.empty()) params.emplace_back("filter", task.Filter);
  if (!task.OpenAlexMailto.empty()) params.emplace_back("mailto", task.OpenAlexMailto);
  if (!task.Query.empty()) params.emplace_back("query", task.Query);

  cursorSource src{
      .Name = "Crossref",
      .URL = std::string(baseURL) + "?" + http::encodeQuery(std::move(params)),
      .UserAgent = "SarnikNode/" + versionString() + " (mailto:" + task.OpenAlexMailto + ")",
      .RequestRefused = unchanged,
      .ExchangeFailed = unchanged,
      .BodyReadFailed = unchanged,
      .Decode = decodeCrossrefAnswer,
  };
  return fetchCursorPage(src, opt);
}

}  // namespace sarnik
