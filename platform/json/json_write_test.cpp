/*
 * The tests pin the writer's output byte for byte: string escaping, full integer ranges, null
 * versus empty lists, compaction of raw values, key order in open maps and the indented layout.
 * Each test builds either a record registered through a jsonRecord overload or a plain string. It
 * then compares the text from json::encode, json::encodeIndented, json::appendString or
 * json::appendCompactRaw with an exact expected string. The compaction cases move escapes and
 * white space across the scanner's block boundaries.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.h"

namespace sarnik::json {
namespace {

// No starts true, so the false seen in the output comes from the test's value rather than the
// default.
struct numbers {
  int64_t Min = 0;
  int64_t Max = 0;
  uint64_t UMax = 0;
  bool Yes = false;
  bool No = true;
};
[[maybe_unused]] auto jsonRecord(const numbers*) {
  // The fields are written in the order listed here, not in alphabetical order, as the expected
  // texts show.
  return json::record<numbers>("numbers", json::field("min", &numbers::Min),
                               json::field("max", &numbers::Max),
                               json::field("umax", &numbers::UMax), json::field("yes", &numbers::Yes),
                               json::field("no", &numbers::No));
}

struct page {
  std::string NextCursor;
  // nullopt is written as null and an engaged empty vector as [].
  std::optional<std::vector<json::raw>> Results;
};
[[maybe_unused]] auto jsonRecord(const page*) {
  return json::record<page>("page", json::field("next_cursor", &page::NextCursor),
                            json::field("results", &page::Results));
}

struct completion {
  std::string NextCursor;
  // Each compactRaw is copied into the output as it stands, and a default one is written as null.
  std::optional<std::vector<json::compactRaw>> Results;
};
[[maybe_unused]] auto jsonRecord(const completion*) {
  return json::record<completion>("completion", json::field("next_cursor", &completion::NextCursor),
                                  json::field("results", &completion::Results));
}

struct disk {
  std::string Mount;
  uint64_t FreeBytes = 0;
};
[[maybe_unused]] auto jsonRecord(const disk*) {
  return json::record<disk>("disk", json::field("mount", &disk::Mount),
                            json::field("free_bytes", &disk::FreeBytes));
}

struct host {
  std::string Name;
  std::vector<disk> Disks;
  std::vector<std::string> Tags;
  // A default object is written as {} and a default raw as null, as the host{} case shows.
  json::object Extra;
  json::raw Blob;
};
[[maybe_unused]] auto jsonRecord(const host*) {
  return json::record<host>("host", json::field("name", &host::Name),
                            json::field("disks", &host::Disks), json::field("tags", &host::Tags),
                            json::field("extra", &host::Extra), json::field("blob", &host::Blob));
}

std::string encodedString(const std::string& s) {
  // appendString appends the quoted, escaped form, so starting empty isolates one value's text.
  std::string out;
  json::appendString(out, s);
  return out;
}

TEST(JsonWrite, StringEscapes) {
  struct row {
    std::string In;
    std::string Want;
  };
  const std::vector<row> rows = {
      {"plain text / ~", "\"plain text / ~\""},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\x7f", "\"\x7f\""},
      {"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9|\xe2\x80\xaf", "\"\\u2028|\\u2029|\xe2\x80\xaf\""},
      // Invalid UTF-8: one replacement per byte.
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\x80\xc3\xa9", "\"\\ufffd\xc3\xa9\""},
  };
  // Streaming Want names the failing row.
  for (const auto& r : rows) EXPECT_EQ(encodedString(r.In), r.Want) << r.Want;
}

TEST(JsonWrite, IntegersAndBooleansOverTheirFullRange) {
  numbers n{std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
            std::numeric_limits<uint64_t>::max(), true, false};
  // Both int64 extremes and the uint64 maximum are printed in full decimal.
  EXPECT_EQ(json::encode(n),
            R"({"min":-9223372036854775808,"max":9223372036854775807,)"
            R"("umax":18446744073709551615,"yes":true,"no":false})");
}

TEST(JsonWrite, AbsentListIsNullAndEmptyListIsArray) {
  EXPECT_EQ(json::encode(page{"c<", std::nullopt}), R"({"next_cursor":"c\u003c","results":null})");
  EXPECT_EQ(json::encode(page{"", std::vector<json::raw>{}}), R"({"next_cursor":"","results":[]})");
  EXPECT_EQ(json::encode(host{}), R"({"name":"","disks":[],"tags":[],"extra":{},"blob":null})");
}

TEST(JsonWrite, RawValuesAreCompactedWithHtmlAndLineSeparatorEscapes) {
  struct row {
    std::string In;
    std::string Want;
  };
  // At 40 bytes, each run spans more than one 16-byte block.
  const std::string longText(40, 'x');
  const std::vector<row> rows = {
      {"{ \"a\" : [ 1 , 2 ] ,\n\t\"b\":\r\n\"x  y\" }", R"({"a":[1,2],"b":"x  y"})"},
      {"\"<b>&</b>\"", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      // Existing escapes, number spelling, repeated keys and key order stay as they are.
      {R"({"z":"\u003c \" \\ \/","k":1.50E+03,"k":-0,"a":1e-7})",
       R"({"z":"\u003c \" \\ \/","k":1.50E+03,"k":-0,"a":1e-7})"},
      {R"([ "\\" , " a " , "\"" ])", R"(["\\"," a ","\""])"},
      {"\"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c \xe2\x82\xac \xc3\xa9\"",
       "\"a\\u2028b\\u2029c \xe2\x82\xac \xc3\xa9\""},
      // Long runs go through the block path: escapes near and across 16-byte boundaries.
      {"[\n" + std::string(37, ' ') + "\"" + longText + "<" + longText + "&\"" +
           std::string(20, ' ') + ",\"" + longText + "\xe2\x80\xa8\"]",
       "[\"" + longText + "\\u003c" + longText + "\\u0026\",\"" + longText + "\\u2028\"]"},
      {"  17  ", "17"},
  };
  for (const auto& r : rows) {
    // The prefix shows that appendCompactRaw appends to out rather than replacing it.
    std::string out = "prefix:";
    json::appendCompactRaw(out, r.In);
    EXPECT_EQ(out, "prefix:" + r.Want) << r.In;
  }
}

TEST(JsonWrite, CompactRawIsCopiedAsItStands) {
  // What the writer makes of a raw value, invalid UTF-8 passed through, is what compactRaw holds.
  const std::string received = "{ \"t\" : \"\xff <\xc3\" }";
  std::string compacted;
  json::appendCompactRaw(compacted, received);
  EXPECT_EQ(compacted, "{\"t\":\"\xff \\u003c\xc3\"}");
  // Encoding a raw gives the same bytes as appendCompactRaw: \xff and the lone \xc3 pass through
  // unchanged while < is still escaped.
  EXPECT_EQ(json::encode(json::raw{received}), compacted);

  // The middle {} is a default compactRaw and is written as null.
  const completion c{"c<", std::vector<json::compactRaw>{{compacted}, {}, {"[1,2]"}}};
  EXPECT_EQ(json::encode(c), "{\"next_cursor\":\"c\\u003c\",\"results\":[" + compacted +
                                 ",null,[1,2]]}");
  EXPECT_EQ(json::encode(completion{"", std::nullopt}), R"({"next_cursor":"","results":null})");
  EXPECT_EQ(json::encode(completion{"", std::vector<json::compactRaw>{}}),
            R"({"next_cursor":"","results":[]})");
}

TEST(JsonWrite, CompactionAcrossBlockBoundaries) {
  // Escaped quotes, backslash runs, HTML characters, line separators and white space at every
  // offset around the 64-byte blocks the compactor works in.
  for (size_t k = 0; k < 140; ++k) {
    const std::string filler(k, 'a');
    const std::string number = "1" + std::string(k, '0');
    // k % 5 leading spaces and k % 3 newlines vary the white space that must be dropped.
    const std::string in = std::string(k % 5, ' ') + "[\"" + filler + "\\\"\\\\<\xe2\x80\xa8&\xe2\x80\xa9 \"" +
                           std::string(k % 3, '\n') + ",\"\\\\\" , " + number + "]";
    // White space outside strings disappears, but the space inside the first string survives.
    const std::string want = "[\"" + filler + "\\\"\\\\\\u003c\\u2028\\u0026\\u2029 \",\"\\\\\"," + number + "]";
    std::string out;
    json::appendCompactRaw(out, in);
    ASSERT_EQ(out, want) << "k=" << k;
  }
}

TEST(JsonWrite, OpenMapsInByteOrder) {
  json::object o{{"a", 1},
                 {"Z", "z"},
                 {"\xc3\xa9", true},
                 {"_", nullptr},
                 {"B", json::object{{"y", uint64_t{18446744073709551615ULL}}, {"x", int64_t{-3}}}},
                 {"arr", json::array{1, "s", json::array{}, json::raw{"[ 1 ,2 ]"}}}};
  // Keys are sorted by byte value, so B and Z come before _, then a and arr. é sorts last because
  // its lead byte is 0xc3. The nested object is sorted too, and the raw value inside the array is
  // compacted.
  EXPECT_EQ(json::encode(o),
            "{\"B\":{\"x\":-3,\"y\":18446744073709551615},\"Z\":\"z\",\"_\":null,\"a\":1,"
            "\"arr\":[1,\"s\",[],[1,2]],\"\xc3\xa9\":true}");
}

TEST(JsonWrite, NestedRecordsListsAndRaw) {
  host h{"h&1",
         {{"/", 10}, {"/home", 20}},
         {"gpu"},
         {{"k", "v"}},
         json::raw{"{ \"x\" : [ ] }"}};
  EXPECT_EQ(json::encode(h),
            R"({"name":"h\u00261","disks":[{"mount":"/","free_bytes":10},)"
            R"({"mount":"/home","free_bytes":20}],"tags":["gpu"],"extra":{"k":"v"},)"
            R"("blob":{"x":[]}})");
}

TEST(JsonWrite, IndentedLayoutKeepsNestedValuesCompact) {
  numbers n{-1, 2, 3, true, false};
  // Only the top-level members get their own lines, with a two-space indent and ": ".
  EXPECT_EQ(json::encodeIndented(n),
            "{\n  \"min\": -1,\n  \"max\": 2,\n  \"umax\": 3,\n  \"yes\": true,\n  \"no\": false\n}");
  host h{"n", {{"/", 1}}, {}, {}, {}};
  // The nested disks list stays on one compact line.
  EXPECT_EQ(json::encodeIndented(h),
            "{\n  \"name\": \"n\",\n  \"disks\": [{\"mount\":\"/\",\"free_bytes\":1}],\n"
            "  \"tags\": [],\n  \"extra\": {},\n  \"blob\": null\n}");
}

}  // namespace
}  // namespace sarnik::json
