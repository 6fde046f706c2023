// Recorded answers of the five sources (tests/fixtures/real, where SOURCES.md names the origin of
// each): every file is a row of one table, and each becomes exactly the completion body that an
// independent reading of the same bytes predicts. That reading shares no code with the node's:
// simdjson's own minifier and on-demand parser for the JSON sources, plain text search for the
// arXiv feeds. A missing or unlisted file fails.

#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "apps/worker-node/collection/page.h"
#include "platform/error/testing/matchers.h"

namespace sarnik {
namespace {

namespace fs = std::filesystem;

const fs::path fixtureRoot = fs::path(SARNIK_SOURCE_DIR) / "tests" / "fixtures" / "real";

// Stands in the table for "the cursor the answer itself names" (too long to repeat there).
constexpr const char* answersOwn = "(the answer's own)";

struct realAnswer {
  const char* File;            // under tests/fixtures/real; its folder names the source
  int Records;                 // records in the completion body; -1: "results" is null
  const char* Next;            // the next cursor in the completion body
  const char* Refusal = "";    // the exact error when the node refuses the answer
};

// The refusal of Crossref's validation errors, whose "message" is a list.
constexpr const char* arrayMessage = "json: cannot decode array into field crossrefAnswer.message of type object";

// The tasks the answers are read for: DataCite page 1 of 5, Europe PMC's first page of 25,
// arXiv's second page of 10.
const realAnswer realAnswers[] = {
    {"openalex/error_400_invalid_filter_field.json", -1, ""},
    {"openalex/error_400_invalid_select_field.json", -1, ""},
    {"openalex/error_401_invalid_api_key_rate_limit_endpoint.json", -1, ""},
    {"openalex/works_cursor_followup_empty_results_2.json", 0, ""},
    {"openalex/works_cursor_followup_empty_results_next_cursor_null.json", 0, ""},
    {"openalex/works_filter_cited_by_cursor_star_41_results.json", 41, answersOwn},
    {"openalex/works_filter_cites_cursor_star_3_results.json", 3, answersOwn},
    {"openalex/works_filter_doi_list_per_page200_cursor_star_25_results_next_cursor_null.json", 25, ""},
    {"openalex/works_filter_openalex_ids_cursor_star_2_results.json", 2, answersOwn},
    {"openalex/works_group_by_type_cursor_star.json", -1, "InN0YW5kYXJkIg=="},
    {"openalex/works_search_per_page200_cursor_star_200_results_3MB.json", 200, answersOwn},
    {"openalex/works_select_ids_per_page1_page1.json", 1, ""},
    {"crossref/error_400_sample_too_large.json", -1, "", arrayMessage},
    {"crossref/error_400_validation_failure.json", -1, "", arrayMessage},
    {"crossref/error_404_invalid_cursor.json", -1, "", arrayMessage},
    {"crossref/error_500_exception_bad_cursor.json", -1, ""},
    {"crossref/members_98_works_rows5_cursor_first_page.json", 5, answersOwn},
    {"crossref/works_query_adfaaf_empty.json", 0, ""},
    {"crossref/works_query_ecology_author_boettiger_20_items.json", 20, ""},
    {"crossref/works_query_ecology_rows2.json", 2, ""},
    {"crossref/works_query_ecology_rows30_cursor_first_page.json", 30, answersOwn},
    {"crossref/works_query_ecology_select_DOI_title.json", 20, ""},
    {"crossref/works_query_widget_cursor_first_page.json", 20, answersOwn},
    {"crossref/works_query_widget_cursor_second_page.json", 20, answersOwn},
    {"datacite/prod_dois_page_size5_number1_2020.json", 5, "2"},
    {"datacite/stage_dois_empty_total0_2025.json", 0, ""},
    {"datacite/stage_dois_page_size0_meta_only.json", 0, ""},
    {"datacite/stage_dois_query_relatedIdentifiers_handle_25_items.json", 25, ""},
    {"datacite/stage_dois_query_relatedIdentifiers_igsn_1_item.json", 1, ""},
    {"europepmc/search_core_cancer_pagesize25_REENCODED_pretty.json", 25, "AoIIP4ZawSg1MzEyODI1MA=="},
    {"europepmc/search_core_crispr_oa_pagesize3_cursor_first_page.json", 3, "AoIIQDt0mSg1NjQ0MzYzMQ=="},
    {"europepmc/search_core_ext_id_single_hit_no_cursor_amp_entity.json", 1, ""},
    {"europepmc/search_core_retracted_pagesize2_cursor_first_page.json", 2, "AoIIQEkS9yg1NTcyMzcxNw=="},
    {"europepmc/search_lite_no_results_REENCODED_pretty.json", 0, ""},
    {"arxiv/empty_id_list_0000.0000.xml", 0, ""},
    {"arxiv/error_400_bad_id_abc.xml", 1, ""},
    {"arxiv/id_list_astro-ph_0601001.xml", 1, ""},
    {"arxiv/id_list_two_ids_max1.xml", 1, ""},
    {"arxiv/legacy_del_maestro.xml", 10, "20"},
    {"arxiv/legacy_del_maestro_checkerboard.xml", 1, ""},
    {"arxiv/legacy_del_maestro_quantum_criticality.xml", 2, ""},
    {"arxiv/legacy_id_list_1111.2011v2.xml", 1, ""},
    {"arxiv/query_testing_start0_max10.xml", 10, "20"},
    {"arxiv/query_testing_start0_max100.xml", 100, ""},
    {"arxiv/query_testing_start10_max10.xml", 10, "20"},
};

void PrintTo(const realAnswer& a, std::ostream* os) { *os << a.File; }

std::string sourceOf(const realAnswer& a) { return fs::path(a.File).parent_path().string(); }

// Where each JSON source keeps its records and its next cursor.
struct layout {
  const char* Records;
  const char* Cursor;
};
layout layoutOf(const std::string& source) {
  if (source == "openalex") return {"/results", "/meta/next_cursor"};
  if (source == "crossref") return {"/message/items", "/message/next-cursor"};
  if (source == "datacite") return {"/data", ""};
  return {"/resultList/result", "/nextCursorMark"};
}

Result<pageResult> decode(const std::string& source, const std::string& text) {
  if (source == "openalex") return decodeOpenAlexAnswer(text);
  if (source == "crossref") return decodeCrossrefAnswer(text);
  if (source == "datacite") return decodeJSONSourceAnswer(text, {.Source = "datacite", .Cursor = "1", .PerPage = 5});
  if (source == "europepmc") return decodeJSONSourceAnswer(text, {.Source = "europepmc", .Cursor = "*", .PerPage = 25});
  return decodeArxivFeed(text, {.Source = "arxiv", .Cursor = "10", .PerPage = 10});
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string minified(const std::string& text) {
  std::string out(text.size() + simdjson::SIMDJSON_PADDING, '\0');
  size_t size = 0;
  EXPECT_EQ(simdjson::minify(text.data(), text.size(), out.data(), size), simdjson::SUCCESS);
  out.resize(size);
  return out;
}

// The JSON text of the array at pointer, as written in text; "null" when absent or null.
std::string arrayText(const std::string& text, const char* pointer) {
  simdjson::ondemand::parser parser;
  const simdjson::padded_string padded(text);
  simdjson::ondemand::document doc = parser.iterate(padded);
  simdjson::ondemand::value v;
  if (doc.at_pointer(pointer).get(v) != simdjson::SUCCESS) return "null";
  bool isNull = false;
  if (v.is_null().get(isNull) == simdjson::SUCCESS && isNull) return "null";
  simdjson::ondemand::array a;
  EXPECT_EQ(v.get_array().get(a), simdjson::SUCCESS) << pointer;
  std::string_view raw;
  EXPECT_EQ(a.raw_json().get(raw), simdjson::SUCCESS) << pointer;
  return std::string(raw);
}

// The string at pointer in text, "" when absent or null.
std::string stringAt(const std::string& text, const char* pointer) {
  simdjson::ondemand::parser parser;
  const simdjson::padded_string padded(text);
  simdjson::ondemand::document doc = parser.iterate(padded);
  std::string_view s;
  if (doc.at_pointer(pointer).get_string().get(s) != simdjson::SUCCESS) return "";
  return std::string(s);
}

size_t elements(const std::string& arrayJSON) {
  simdjson::dom::parser parser;
  simdjson::dom::array a;
  if (parser.parse(arrayJSON).get(a) != simdjson::SUCCESS) return 0;
  return a.size();
}

// The upload escapes <, >, &, U+2028 and U+2029 wherever they stand; in valid JSON text they
// can stand only inside strings, so replacing the bytes is enough.
std::string escapedForUpload(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (text.substr(i, 3) == "\xE2\x80\xA8" || text.substr(i, 3) == "\xE2\x80\xA9") {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// A cursor as a JSON string. The recorded cursors are base64 and page numbers; anything else
// would need escapes this test does not write.
std::string quoted(const std::string& cursor) {
  const bool plain = std::all_of(cursor.begin(), cursor.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || std::string_view("+/=_-*").find(c) != std::string_view::npos;
  });
  EXPECT_TRUE(plain) << "cursor needs escaping: " << cursor;
  return "\"" + cursor + "\"";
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

// Each arXiv record names the entry's id, dates and DOI exactly as the feed does.
void expectArxivRecords(const std::string& feed, const std::string& body) {
  EXPECT_EQ(body.find_first_of("<>&"), std::string::npos);
  simdjson::dom::parser parser;
  simdjson::dom::array results;
  ASSERT_EQ(parser.parse(body)["results"].get_array().get(results), simdjson::SUCCESS) << body;
  const std::vector<std::string> ids = entryFields(feed, "id");
  ASSERT_EQ(results.size(), ids.size());
  const std::pair<const char*, std::vector<std::string>> fields[] = {{"id", ids},
                                                                     {"published", entryFields(feed, "published")},
                                                                     {"updated", entryFields(feed, "updated")},
                                                                     {"doi", entryFields(feed, "arxiv:doi")}};
  size_t i = 0;
  for (simdjson::dom::element record : results) {
    for (const auto& [name, values] : fields) {
      std::string_view got;
      EXPECT_EQ(record[name].get_string().get(got), simdjson::SUCCESS) << name;
      EXPECT_EQ(got, values[i]) << "record " << i << ", " << name;
    }
    ++i;
  }
}

class RealAnswers : public testing::TestWithParam<realAnswer> {};

TEST_P(RealAnswers, BecomeTheCompletionBodyAnIndependentReadingPredicts) {
  const realAnswer& row = GetParam();
  const std::string source = sourceOf(row);
  const fs::path file = fixtureRoot / row.File;
  ASSERT_TRUE(fs::is_regular_file(file)) << file << " is missing";
  const std::string text = readFile(file);
  ASSERT_FALSE(text.empty()) << file;

  const Result<pageResult> got = decode(source, text);
  if (*row.Refusal) {
    EXPECT_THAT(got, failsWith(row.Refusal));
    return;
  }
  ASSERT_OK(got);
  const std::string body = completionBody(*got);
  simdjson::dom::parser parser;
  simdjson::dom::element parsed;
  ASSERT_EQ(parser.parse(body).get(parsed), simdjson::SUCCESS) << "the completion body is no JSON";

  if (source == "arxiv") {
    const std::string next = row.Next;
    EXPECT_TRUE(body.starts_with("{\"next_cursor\":" + quoted(next) + ",\"results\":[")) << body.substr(0, 80);
    EXPECT_EQ(got->Records ? static_cast<int>(got->Records->size()) : -1, row.Records);
    expectArxivRecords(text, body);
    return;
  }
  const layout where = layoutOf(source);
  const std::string next = row.Next == answersOwn ? stringAt(text, where.Cursor) : row.Next;
  if (row.Next == answersOwn) {
    EXPECT_FALSE(next.empty()) << "the answer names no cursor";
  }
  const std::string results = arrayText(minified(text), where.Records);
  EXPECT_EQ(results == "null" ? -1 : static_cast<int>(elements(results)), row.Records);
  const std::string want = "{\"next_cursor\":" + quoted(next) + ",\"results\":" + escapedForUpload(results) + "}";
  EXPECT_TRUE(body == want) << "completion body differs; sizes " << body.size() << " and " << want.size()
                            << "; starts " << body.substr(0, 120) << " and " << want.substr(0, 120);
}

std::string rowName(const testing::TestParamInfo<realAnswer>& info) {
  std::string name = fs::path(info.param.File).replace_extension().string();
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Recorded, RealAnswers, testing::ValuesIn(realAnswers), rowName);

// A file added to the folder without a row would go untested.
TEST(RealAnswersTable, ListsEveryRecordedAnswer) {
  std::set<std::string> listed;
  for (const realAnswer& a : realAnswers) listed.insert(a.File);
  std::set<std::string> present;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(fixtureRoot, ec); !ec && it != fs::end(it); it.increment(ec)) {
    const fs::path rel = fs::relative(it->path(), fixtureRoot);
    if (it->is_regular_file() && rel.has_parent_path()) present.insert(rel.string());
  }
  ASSERT_FALSE(ec) << fixtureRoot << ": " << ec.message();
  EXPECT_EQ(present, listed);
}

}  // namespace
}  // namespace sarnik
