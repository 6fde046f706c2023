// Recorded answers of the five sources, read in place from the shared fixture folder: each one
// becomes exactly the completion body that an independent reading of the same file predicts.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "apps/worker-node/collection/page.h"
#include "platform/error/testing/matchers.h"
#include "platform/json/json.h"

namespace sarnik {
namespace {

namespace fs = std::filesystem;

// shared/fixtures/real beside the repository or beside one of its parent folders (a worktree
// may sit deeper than the main checkout).
fs::path fixtureRoot() {
  std::error_code ec;
  for (fs::path dir = fs::path(SARNIK_SOURCE_DIR); !dir.empty(); dir = dir.parent_path()) {
    const fs::path candidate = dir.parent_path() / "shared" / "fixtures" / "real";
    if (fs::is_directory(candidate, ec)) return candidate;
    if (dir == dir.parent_path()) break;
  }
  return fs::path(SARNIK_SOURCE_DIR).parent_path() / "shared" / "fixtures" / "real";
}

std::vector<fs::path> filesOf(const std::string& source) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fixtureRoot() / source, ec)) {
    if (e.is_regular_file()) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool isError(const fs::path& p) { return p.filename().string().rfind("error_", 0) == 0; }

#define SKIP_WITHOUT(source)                                                           \
  if (filesOf(source).empty()) GTEST_SKIP() << "no recorded " source " answers under " \
                                            << fixtureRoot()

// The independent route: every value held as its exact text, compacted afterwards.
struct rawOpenAlexMeta {
  std::optional<json::raw> NextCursor;
};
[[maybe_unused]] auto jsonRecord(const rawOpenAlexMeta*) {
  return json::record<rawOpenAlexMeta>("meta", json::field("next_cursor", &rawOpenAlexMeta::NextCursor));
}
struct rawOpenAlex {
  rawOpenAlexMeta Meta;
  std::optional<std::vector<json::raw>> Results;
};
[[maybe_unused]] auto jsonRecord(const rawOpenAlex*) {
  return json::record<rawOpenAlex>("answer", json::field("meta", &rawOpenAlex::Meta),
                                   json::field("results", &rawOpenAlex::Results));
}
struct rawCrossrefMessage {
  std::optional<json::raw> NextCursor;
  std::optional<std::vector<json::raw>> Items;
};
[[maybe_unused]] auto jsonRecord(const rawCrossrefMessage*) {
  return json::record<rawCrossrefMessage>("message", json::field("next-cursor", &rawCrossrefMessage::NextCursor),
                                          json::field("items", &rawCrossrefMessage::Items));
}
struct rawCrossref {
  rawCrossrefMessage Message;
};
[[maybe_unused]] auto jsonRecord(const rawCrossref*) {
  return json::record<rawCrossref>("answer", json::field("message", &rawCrossref::Message));
}
struct rawDataCite {
  std::optional<std::vector<json::raw>> Data;
};
[[maybe_unused]] auto jsonRecord(const rawDataCite*) {
  return json::record<rawDataCite>("answer", json::field("data", &rawDataCite::Data));
}
struct rawEuropePMCList {
  std::optional<std::vector<json::raw>> Result;
};
[[maybe_unused]] auto jsonRecord(const rawEuropePMCList*) {
  return json::record<rawEuropePMCList>("list", json::field("result", &rawEuropePMCList::Result));
}
struct rawEuropePMC {
  std::optional<json::raw> NextCursorMark;
  rawEuropePMCList ResultList;
};
[[maybe_unused]] auto jsonRecord(const rawEuropePMC*) {
  return json::record<rawEuropePMC>("answer", json::field("nextCursorMark", &rawEuropePMC::NextCursorMark),
                                    json::field("resultList", &rawEuropePMC::ResultList));
}

// A string value's content from its exact text; null and absent read as "".
std::string stringOf(const std::optional<json::raw>& v) {
  if (!v || v->Text == "null") return "";
  std::string s;
  EXPECT_OK(json::decode(v->Text, s));
  return s;
}

std::string expectedBody(const std::string& next, const std::optional<std::vector<json::raw>>& records) {
  std::string out = "{\"next_cursor\":";
  json::appendString(out, next);
  out += ",\"results\":";
  if (!records) return out + "null}";
  out += '[';
  for (size_t i = 0; i < records->size(); ++i) {
    if (i) out += ',';
    json::appendCompactRaw(out, (*records)[i].Text);
  }
  return out + "]}";
}

size_t count(const std::optional<std::vector<json::raw>>& v) { return v ? v->size() : 0; }

// Both routes accept the same answers; list answers are accepted; accepted ones agree exactly.
void expectSame(const fs::path& file, const Result<pageResult>& got, const Error& refErr, const std::string& want) {
  SCOPED_TRACE(file.filename().string());
  if (!isError(file)) {
    ASSERT_OK(got);
  }
  ASSERT_EQ(got.ok(), refErr.ok()) << (got.ok() ? refErr.text() : got.error().text());
  if (!got.ok()) return;
  const std::string body = completionBody(*got);
  EXPECT_OK(json::validate(body));
  EXPECT_TRUE(body == want) << "completion body differs; sizes " << body.size() << " and " << want.size();
}

TEST(RealAnswers, OpenAlex) {
  SKIP_WITHOUT("openalex");
  for (const fs::path& f : filesOf("openalex")) {
    const std::string text = readFile(f);
    rawOpenAlex ref;
    const Error refErr = json::decode(text, ref);
    expectSame(f, decodeOpenAlexAnswer(text), refErr, expectedBody(stringOf(ref.Meta.NextCursor), ref.Results));
  }
}

TEST(RealAnswers, Crossref) {
  SKIP_WITHOUT("crossref");
  for (const fs::path& f : filesOf("crossref")) {
    const std::string text = readFile(f);
    rawCrossref ref;
    const Error refErr = json::decode(text, ref);
    expectSame(f, decodeCrossrefAnswer(text), refErr,
               expectedBody(stringOf(ref.Message.NextCursor), ref.Message.Items));
  }
}

TEST(RealAnswers, DataCite) {
  SKIP_WITHOUT("datacite");
  collectionTask task{.Source = "datacite", .Cursor = "1", .PerPage = 5};
  for (const fs::path& f : filesOf("datacite")) {
    const std::string text = readFile(f);
    rawDataCite ref;
    const Error refErr = json::decode(text, ref);
    const std::string next = dataCiteNextCursor(task.Cursor, task.PerPage, count(ref.Data));
    expectSame(f, decodeJSONSourceAnswer(text, task), refErr, expectedBody(next, ref.Data));
  }
}

TEST(RealAnswers, EuropePMC) {
  SKIP_WITHOUT("europepmc");
  collectionTask task{.Source = "europepmc", .Cursor = "*", .PerPage = 25};
  for (const fs::path& f : filesOf("europepmc")) {
    const std::string text = readFile(f);
    rawEuropePMC ref;
    const Error refErr = json::decode(text, ref);
    const std::string next =
        europePMCNextCursor(task.Cursor, stringOf(ref.NextCursorMark), count(ref.ResultList.Result));
    expectSame(f, decodeJSONSourceAnswer(text, task), refErr, expectedBody(next, ref.ResultList.Result));
  }
}

// The texts of every <tag>...</tag> inside each entry, found by plain text search; these
// fields hold no markup or entities in the recorded feeds.
std::vector<std::string> entryFields(const std::string& feed, const std::string& tag) {
  std::vector<std::string> out;
  size_t pos = 0;
  while ((pos = feed.find("<entry>", pos)) != std::string::npos) {
    const size_t end = feed.find("</entry>", pos);
    const std::string entry = feed.substr(pos, end - pos);
    // The start tag may carry attributes (older feeds declare namespaces on each element).
    size_t a = entry.find("<" + tag + ">");
    if (a == std::string::npos) a = entry.find("<" + tag + " ");
    if (a == std::string::npos) {
      out.emplace_back();
    } else {
      const size_t open = entry.find('>', a) + 1;
      out.push_back(entry.substr(open, entry.find("</" + tag + ">", open) - open));
    }
    pos = end;
  }
  return out;
}

struct arxivRecord {
  std::string ID, Published, Updated, DOI;
};
[[maybe_unused]] auto jsonRecord(const arxivRecord*) {
  return json::record<arxivRecord>("record", json::field("id", &arxivRecord::ID),
                                   json::field("published", &arxivRecord::Published),
                                   json::field("updated", &arxivRecord::Updated), json::field("doi", &arxivRecord::DOI));
}

struct arxivUpload {
  std::vector<arxivRecord> Results;
};
[[maybe_unused]] auto jsonRecord(const arxivUpload*) {
  return json::record<arxivUpload>("upload", json::field("results", &arxivUpload::Results));
}

TEST(RealAnswers, Arxiv) {
  SKIP_WITHOUT("arxiv");
  collectionTask task{.Source = "arxiv", .Cursor = "10", .PerPage = 10};
  for (const fs::path& f : filesOf("arxiv")) {
    SCOPED_TRACE(f.filename().string());
    const std::string text = readFile(f);
    const Result<pageResult> got = decodeArxivFeed(text, task);
    ASSERT_OK(got);
    const std::vector<std::string> ids = entryFields(text, "id");
    const std::vector<std::string> published = entryFields(text, "published");
    const std::vector<std::string> updated = entryFields(text, "updated");
    const std::vector<std::string> dois = entryFields(text, "arxiv:doi");
    ASSERT_TRUE(got->Records);
    ASSERT_EQ(got->Records->Count, ids.size());
    EXPECT_EQ(got->NextCursor, ids.size() == 10 ? "20" : "");
    const std::string body = completionBody(*got);
    EXPECT_OK(json::validate(body));
    EXPECT_EQ(body.find_first_of("<>&"), std::string::npos);
    arxivUpload upload;
    ASSERT_OK(json::decode(body, upload));
    ASSERT_EQ(upload.Results.size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      const arxivRecord& r = upload.Results[i];
      EXPECT_EQ(r.ID, ids[i]);
      EXPECT_EQ(r.Published, published[i]);
      EXPECT_EQ(r.Updated, updated[i]);
      EXPECT_EQ(r.DOI, dois[i]);
    }
  }
}

}  // namespace
}  // namespace sarnik
