#include <gtest/gtest.h>

#include "platform/http/http.h"

namespace sarnik::http {
namespace {

TEST(QueryEscape, KeepsUnreservedAndEncodesEveryOtherByte) {
  std::pair<std::string, std::string> rows[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a+b"},
      {"+&=%/?#", "%2B%26%3D%25%2F%3F%23"},
      {"é", "%C3%A9"},
      {std::string("\x00\x7f\xff", 3), "%00%7F%FF"},
      {"type:article,from:2020", "type%3Aarticle%2Cfrom%3A2020"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(queryEscape(in), want) << in;
}

TEST(EscapePathSegment, OneSegmentWhateverTheText) {
  std::pair<std::string, std::string> rows[] = {
      {"", ""},
      {"abc-123", "abc-123"},
      {"a/b", "a%2Fb"},
      {"x?y=1", "x%3Fy%3D1"},
      {"../../config", "..%2F..%2Fconfig"},
      {"a b#c", "a%20b%23c"},
      {"id\r\nX-Injected: 1", "id%0D%0AX-Injected%3A%201"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(escapePathSegment(in), want) << in;
}

TEST(EncodeQuery, SortsByNameAndAlwaysWritesEquals) {
  struct row {
    std::vector<std::pair<std::string, std::string>> Params;
    std::string Want;
  } rows[] = {
      {{}, ""},
      {{{"per-page", "25"}, {"cursor", "*"}, {"filter", "a b"}}, "cursor=%2A&filter=a+b&per-page=25"},
      {{{"empty", ""}}, "empty="},
      // byte order: upper case before lower case, shorter prefix first
      {{{"b", "1"}, {"B", "2"}, {"ab", "3"}, {"a", "4"}}, "B=2&a=4&ab=3&b=1"},
      // repeated names keep the caller's order of values
      {{{"q", "2"}, {"p", "x"}, {"q", "1"}}, "p=x&q=2&q=1"},
      {{{"mailto", "ops@example.org"}}, "mailto=ops%40example.org"},
  };
  for (const auto& r : rows) EXPECT_EQ(encodeQuery(r.Params), r.Want);
}

}  // namespace
}  // namespace sarnik::http
