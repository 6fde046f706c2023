#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "platform/error/testing/matchers.h"

namespace sarnik::json {
namespace {

struct credentials {
  std::string Server{};
  std::string NodeID{};
  std::string Token{};
  std::string NodeLabel{};
  int64_t InventoryIntervalMinutes = 0;
  int64_t HeartbeatIntervalMinutes = 0;
  int64_t LastInventoryAt = 0;
  int64_t LastHeartbeatAt = 0;
  bool operator==(const credentials&) const = default;
};
[[maybe_unused]] auto jsonRecord(const credentials*) {
  using c = credentials;
  return json::record<c>("credentials", json::field("server", &c::Server),
                         json::field("node_id", &c::NodeID), json::field("token", &c::Token),
                         json::field("node_label", &c::NodeLabel),
                         json::field("inventory_interval_minutes", &c::InventoryIntervalMinutes),
                         json::field("heartbeat_interval_minutes", &c::HeartbeatIntervalMinutes),
                         json::field("last_inventory_at", &c::LastInventoryAt),
                         json::field("last_heartbeat_at", &c::LastHeartbeatAt));
}

struct meta {
  std::string NextCursor;
  uint64_t Count = 0;
};
[[maybe_unused]] auto jsonRecord(const meta*) {
  return json::record<meta>("meta", json::field("next_cursor", &meta::NextCursor),
                            json::field("count", &meta::Count));
}

struct openAlexPage {
  meta Meta;
  std::optional<std::vector<json::raw>> Results;
};
[[maybe_unused]] auto jsonRecord(const openAlexPage*) {
  return json::record<openAlexPage>("openAlexPage", json::field("meta", &openAlexPage::Meta),
                                    json::field("results", &openAlexPage::Results));
}

// A page whose records pass through to an upload.
struct passPage {
  meta Meta;
  std::optional<std::vector<json::compactRaw>> Results;
};
[[maybe_unused]] auto jsonRecord(const passPage*) {
  return json::record<passPage>("passPage", json::field("meta", &passPage::Meta),
                                json::field("results", &passPage::Results));
}

// One field of each kind, for the mismatch table.
struct kinds {
  std::string S;
  bool B = false;
  int64_t I = 0;
  uint64_t U = 0;
  std::vector<int64_t> L;
  meta M;
  json::object O;
  json::raw R;
  std::optional<int64_t> Opt;
};
[[maybe_unused]] auto jsonRecord(const kinds*) {
  return json::record<kinds>("kinds", json::field("s", &kinds::S), json::field("b", &kinds::B),
                             json::field("i", &kinds::I), json::field("u", &kinds::U),
                             json::field("l", &kinds::L), json::field("m", &kinds::M),
                             json::field("o", &kinds::O), json::field("r", &kinds::R),
                             json::field("opt", &kinds::Opt));
}

// Two fields whose names differ only in case, the case-insensitive candidate declared first.
struct twins {
  std::string Lower;
  std::string Upper;
};
[[maybe_unused]] auto jsonRecord(const twins*) {
  return json::record<twins>("twins", json::field("name", &twins::Lower),
                             json::field("Name", &twins::Upper));
}

TEST(JsonRead, MemberMatching) {
  credentials c;
  ASSERT_FALSE(json::decode(R"({"Token":"t","NODE_ID":"n","note":{"x":[1,{"y":2}]},"server":"s"})", c));
  EXPECT_EQ(c, (credentials{.Server = "s", .NodeID = "n", .Token = "t"}));

  // Letter case is Unicode's: LATIN SMALL LETTER LONG S and KELVIN SIGN, written out and escaped,
  // match "s" and "k"; a name with a character that only looks alike matches nothing.
  c = {};
  ASSERT_FALSE(json::decode("{\"\u017Ferver\":\"s\",\"to\\u212Aen\":\"t\",\"node_\u0456d\":\"n\"}", c));
  EXPECT_EQ(c, (credentials{.Server = "s", .Token = "t"}));

  // A later occurrence wins, whatever its spelling.
  ASSERT_FALSE(json::decode(R"({"token":"a","Token":"b","last_heartbeat_at":1,"last_heartbeat_at":2})", c));
  EXPECT_EQ(c.Token, "b");
  EXPECT_EQ(c.LastHeartbeatAt, 2);

  // The exact name is preferred over the case-insensitive match declared earlier.
  twins t;
  ASSERT_FALSE(json::decode(R"({"Name":"upper"})", t));
  EXPECT_EQ(t.Lower, "");
  EXPECT_EQ(t.Upper, "upper");
  ASSERT_FALSE(json::decode(R"({"NAME":"first"})", t));
  EXPECT_EQ(t.Lower, "first");
  EXPECT_EQ(t.Upper, "");
}

TEST(JsonRead, AbsentAndNullLeaveZeroInAFreshRecord) {
  kinds k;
  k.S = "old";
  k.I = 7;
  k.Opt = 3;
  ASSERT_FALSE(json::decode(
      R"({"s":null,"b":null,"i":null,"u":null,"l":null,"m":null,"o":null,"opt":null})", k));
  EXPECT_EQ(k.S, "");
  EXPECT_EQ(k.I, 0);
  EXPECT_TRUE(k.L.empty());
  EXPECT_TRUE(k.O.empty());
  EXPECT_FALSE(k.Opt.has_value());
  EXPECT_EQ(k.R.Text, "");

  credentials c{.Server = "x", .NodeID = "y"};
  ASSERT_FALSE(json::decode("null", c));  // a whole-document null: the zero record
  EXPECT_EQ(c, credentials{});
}

TEST(JsonRead, WrongKindLeavesFieldZeroAndReportsTheFirstMismatch) {
  credentials c;
  Error err = json::decode(
      R"({"server":"s","heartbeat_interval_minutes":"5","node_id":"n","last_inventory_at":true,)"
      R"("last_heartbeat_at":9})",
      c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(),
            "json: cannot decode string into field credentials.heartbeat_interval_minutes of "
            "type int64");
  const auto* te = err.find<json::typeError>();
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->Kind, "string");
  EXPECT_EQ(te->Expected, "int64");
  EXPECT_EQ(c, (credentials{"s", "n", "", "", 0, 0, 0, 9}));

  openAlexPage p;
  err = json::decode(R"({"results":[],"meta":{"count":3,"next_cursor":5}})", p);
  EXPECT_EQ(err.text(),
            "json: cannot decode number 5 into field openAlexPage.meta.next_cursor of type string");
  EXPECT_EQ(p.Meta.Count, 3u);
  EXPECT_TRUE(p.Results.has_value());

  err = json::decode("[1]", c);
  EXPECT_THAT(err, failsWith("json: cannot decode array into credentials of type object"));
}

TEST(JsonRead, KindMismatchTable) {
  struct row {
    std::string Doc;
    std::string Want;  // error text after "json: cannot decode "
  };
  const std::vector<row> rows = {
      {R"({"i":1.5})", "number 1.5 into field kinds.i of type int64"},
      {R"({"i":1e3})", "number 1e3 into field kinds.i of type int64"},
      {R"({"i":9223372036854775808})", "number 9223372036854775808 into field kinds.i of type int64"},
      {R"({"i":-9223372036854775809})", "number -9223372036854775809 into field kinds.i of type int64"},
      {R"({"i":123456789012345678901234567890})",
       "number 123456789012345678901234567890 into field kinds.i of type int64"},
      {R"({"i":"5"})", "string into field kinds.i of type int64"},
      {R"({"u":-1})", "number -1 into field kinds.u of type uint64"},
      {R"({"u":18446744073709551616})", "number 18446744073709551616 into field kinds.u of type uint64"},
      {R"({"s":12})", "number 12 into field kinds.s of type string"},
      {R"({"s":{"a":1}})", "object into field kinds.s of type string"},
      {R"({"b":"true"})", "string into field kinds.b of type bool"},
      {R"({"l":{}})", "object into field kinds.l of type array"},
      {R"({"l":[1,"x",3]})", "string into field kinds.l of type int64"},
      {R"({"m":[]})", "array into field kinds.m of type object"},
      {R"({"o":true})", "bool into field kinds.o of type object"},
      {R"({"opt":"x"})", "string into field kinds.opt of type int64"},
  };
  for (const auto& r : rows) {
    kinds k;
    Error err = json::decode(r.Doc, k);
    EXPECT_THAT(err, failsWith("json: cannot decode " + r.Want)) << r.Doc;
    EXPECT_EQ(k.I, 0);
    EXPECT_EQ(k.U, 0u);
    EXPECT_EQ(k.S, "");
    EXPECT_FALSE(k.Opt.has_value()) << r.Doc;
  }
  // An element of the wrong kind stays zero; the others are kept.
  kinds k;
  (void)json::decode(R"({"l":[1,"x",3]})", k);
  EXPECT_EQ(k.L, (std::vector<int64_t>{1, 0, 3}));
}

TEST(JsonRead, IntegerLimits) {
  kinds k;
  ASSERT_FALSE(json::decode(R"({"i":-9223372036854775808,"u":18446744073709551615})", k));
  EXPECT_EQ(k.I, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(k.U, std::numeric_limits<uint64_t>::max());
  ASSERT_FALSE(json::decode(R"({"i":9223372036854775807,"u":0,"opt":-0})", k));
  EXPECT_EQ(k.I, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(k.Opt, 0);
}

TEST(JsonRead, SyntaxErrorsStoreNothing) {
  const std::vector<std::string> docs = {
      "",
      " \n ",
      "{",
      R"({"server":"s",})",
      R"({"server":"s"} x)",
      "{} {}",
      R"({"server" "s"})",
      "{'server':'s'}",
      R"({"server":nul})",
      R"({"server":01})",
      R"({"server":1.})",
      R"({"server":-})",
      R"({"server":"\x"})",
      R"({"server":"\u12"})",
      "{\"server\":\"a\tb\"}",
      std::string("{\"server\":\"a\0b\"}", 16),
      "{\"server\":\"\xff\"}",
      "{\"server\":\"\xed\xa0\x80\"}",
      "{\"server\":\"\xc3\"}",
      std::string(100000, '[') + std::string(100000, ']'),
      std::string(100000, '['),
      std::string(513, '[') + std::string(513, ']'),
  };
  for (const auto& d : docs) {
    credentials c{.Server = "keep", .NodeID = "me"};
    Error err = json::decode(d, c);
    EXPECT_TRUE(err) << d.substr(0, 40);
    EXPECT_NE(err.find<json::syntaxError>(), nullptr) << d.substr(0, 40);
    EXPECT_EQ(c, (credentials{.Server = "keep", .NodeID = "me"})) << d.substr(0, 40);
  }
  credentials c;
  EXPECT_EQ(json::decode("", c).text(), "json: unexpected end of JSON input");
  EXPECT_EQ(json::decode("{}x", c).text(),
            "json: invalid character 'x' after top-level value at offset 2");
  EXPECT_EQ(json::decode("{\"a\":\"\xff\"}", c).text(), "json: invalid UTF-8 in string at offset 6");
  EXPECT_EQ(json::validate(std::string(100000, '[')).text(),
            "json: exceeded max depth of 512 at offset 512");

  json::object o;
  EXPECT_FALSE(json::decode(std::string(512, '[') + std::string(512, ']'), o).find<json::syntaxError>());
}

TEST(JsonRead, LargeDocumentsKeepEveryRule) {
  // Pages of many records, some larger than the validator takes in one piece, with the fault
  // (or the edge case) in a late record; sizes around 128 KiB test where pieces end.
  const auto record = [](size_t size, const std::string& last) {
    std::string r = R"({"id": "W1", "words": [")";
    r.append(size - r.size() - last.size() - 3, 'x');
    return r + last + "\"]}";
  };
  const auto page = [&](const std::string& lastRecord) {
    std::string doc = R"({"meta": {"next_cursor": "n"}, "results": [)";
    for (size_t size : {1000, 131071, 131072, 131073, 400000, 20000}) doc += record(size, "") + ", ";
    return doc + lastRecord + "]}";
  };
  struct row {
    std::string Doc;
    std::string Want;  // empty: valid
  };
  const std::string valid = page(record(5000, ""));
  const std::vector<row> rows = {
      {valid, ""},
      {page(record(131072, "\xc3(")), "json: invalid UTF-8 in string at offset "},
      {page(record(131073, "\t")), "json: invalid byte 0x09 in string at offset "},
      {page(record(600000, "\\q")), "json: invalid character 'q' in string escape at offset "},
      {page(std::string(510, '[') + std::string(510, ']')), ""},
      {page(std::string(511, '[') + std::string(511, ']')), "json: exceeded max depth of 512 at offset "},
      {page(R"({"e": 1e400, "big": 123456789012345678901234567890})"), ""},
      {valid + " x", "json: invalid character 'x' after top-level value at offset "},
      {valid.substr(0, valid.size() - 1), "json: unexpected end of JSON input"},
  };
  for (const auto& r : rows) {
    const Error err = json::validate(r.Doc);
    if (r.Want.empty()) {
      EXPECT_OK(err) << r.Doc.substr(r.Doc.size() - 60);
    } else {
      EXPECT_THAT(err, failsWith(::testing::StartsWith(r.Want))) << r.Doc.substr(r.Doc.size() - 60);
    }
  }
  // The offset is the fault's own.
  const std::string bad = page(record(3000, "\xc3("));
  EXPECT_THAT(json::validate(bad), failsWith("json: invalid UTF-8 in string at offset " +
                                             std::to_string(bad.find("\xc3(") )));
}

TEST(JsonRead, ValidBeyondWhatTheFastParserHolds) {
  // Integers wider than 64 bits, exponents beyond a double and unpaired surrogate escapes are
  // valid JSON: accepted, and typed fields report them as mismatches.
  json::object o;
  ASSERT_FALSE(json::decode(R"({"big":123456789012345678901234567890,"e":1e400,"s":"a\ud800b\udc00"})", o));
  EXPECT_EQ(std::get<json::raw>(o["big"].V).Text, "123456789012345678901234567890");
  EXPECT_EQ(std::get<json::raw>(o["e"].V).Text, "1e400");
  EXPECT_EQ(std::get<std::string>(o["s"].V), "a\xef\xbf\xbd" "b\xef\xbf\xbd");

  kinds k;
  ASSERT_FALSE(json::decode(R"({"r":[1e400, 123456789012345678901234567890]})", k));
  EXPECT_EQ(k.R.Text, "[1e400, 123456789012345678901234567890]");
}

TEST(JsonRead, StringsAreUnescaped) {
  credentials c;
  ASSERT_FALSE(json::decode(
      R"({"server":"a\u0000b","token":"\u00e9\ud83d\ude00\n\/\"\\\t","node_label":"\u0026 <"})", c));
  EXPECT_EQ(c.Server, std::string("a\0b", 3));
  EXPECT_EQ(c.Token, "\xc3\xa9\xf0\x9f\x98\x80\n/\"\\\t");
  EXPECT_EQ(c.NodeLabel, "& <");
  EXPECT_EQ(json::encode(c.Server), R"("a\u0000b")");
}

TEST(JsonRead, RawFieldsHoldTheExactText) {
  openAlexPage p;
  const std::string doc =
      "{\"meta\": {\"next_cursor\": \"c1\"},\n \"results\": [ {\"b\" : [1, 2],\n  \"a\": \"x\"} ,"
      "\"s\\\"]\",2.50E1, null,true, [ ] ]}";
  ASSERT_FALSE(json::decode(doc, p));
  EXPECT_EQ(p.Meta.NextCursor, "c1");
  ASSERT_TRUE(p.Results.has_value());
  std::vector<std::string> texts;
  for (const auto& r : *p.Results) texts.push_back(r.Text);
  EXPECT_EQ(texts, (std::vector<std::string>{"{\"b\" : [1, 2],\n  \"a\": \"x\"}", "\"s\\\"]\"",
                                             "2.50E1", "null", "true", "[ ]"}));

  ASSERT_FALSE(json::decode(R"({"results":null})", p));
  EXPECT_FALSE(p.Results.has_value());
  ASSERT_FALSE(json::decode(R"({"results":[]})", p));
  ASSERT_TRUE(p.Results.has_value());
  EXPECT_TRUE(p.Results->empty());
}

TEST(JsonRead, CompactRawValuesAreCompactedWhileRead) {
  struct row {
    std::string Received;  // one element of "results" as the source sent it
    std::string Want;      // Text after decoding
  };
  const std::string longText(70, 'x');
  const std::vector<row> rows = {
      {"{\n  \"id\": \"W1\",\n  \"title\": \"A <i>b</i> & c\",\n  \"tags\": [ \"x\" ,\n\t\"y\" ]\r\n}",
       R"({"id":"W1","title":"A \u003ci\u003eb\u003c/i\u003e \u0026 c","tags":["x","y"]})"},
      {"{ \"t\" : \"a\xe2\x80\xa8 b\xe2\x80\xa9 \xe2\x82\xac \xc3\xa9\" }",
       "{\"t\":\"a\\u2028 b\\u2029 \xe2\x82\xac \xc3\xa9\"}"},
      {R"({ "q" : "say \"hi\" ]}" , "b" : "\\" , "c" : "\\\"[{ " , "d":"\\\\" })",
       R"({"q":"say \"hi\" ]}","b":"\\","c":"\\\"[{ ","d":"\\\\"})"},
      {"[ [ 1 , [ 2 , [ ] ] ] , { } , [ { \"a\" : [ [ ] ] } ] ]", R"([[1,[2,[]]],{},[{"a":[[]]}]])"},
      // Escapes already present, number spellings and repeated keys stay as received.
      {R"({"u":"\u003c\/\ud800", "n": 1.50E+03 , "k":1,"k":-0})",
       R"({"u":"\u003c\/\ud800","n":1.50E+03,"k":1,"k":-0})"},
      // Long strings put escapes, backslash runs and brackets on every side of a block edge.
      {"{\"a\" : \"" + longText + "\\\\\\\"<" + longText + "&\\\\\" ,\n \"b\" : [\"]\", \"" +
           longText + "\xe2\x80\xa8" + "\"] }",
       "{\"a\":\"" + longText + "\\\\\\\"\\u003c" + longText + "\\u0026\\\\\",\"b\":[\"]\",\"" +
           longText + "\\u2028\"]}"},
      {"\"<s> & \"", R"("\u003cs\u003e \u0026 ")"},
      {"-0.5e-3", "-0.5e-3"},
      {"true", "true"},
      {"null", "null"},
  };
  for (size_t shift = 0; shift < 64; ++shift) {
    // Blanks before each record, and inside containers after their opening bracket, move every
    // byte across the 64-byte blocks that the scanners work in.
    std::string doc = "{\"meta\": {\"next_cursor\": \"c\"}, \"results\": [";
    for (size_t i = 0; i < rows.size(); ++i) {
      std::string r = rows[i].Received;
      if (r[0] == '{' || r[0] == '[') r.insert(1, std::string(shift, ' '));
      doc += (i > 0 ? " ,\n" : "") + std::string(shift, ' ') + r;
    }
    doc += "]}";
    passPage p;
    ASSERT_OK(json::decode(doc, p)) << shift;
    EXPECT_EQ(p.Meta.NextCursor, "c");
    ASSERT_TRUE(p.Results.has_value());
    ASSERT_EQ(p.Results->size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      ASSERT_EQ((*p.Results)[i].Text, rows[i].Want) << "shift " << shift << ": " << rows[i].Received;
    }
  }
  // The same form as the writer gives a raw value.
  for (const auto& r : rows) {
    std::string written;
    json::appendCompactRaw(written, r.Received);
    EXPECT_EQ(written, r.Want);
  }
}

TEST(JsonRead, CompactRawPagesKeepTheReadersRules) {
  const std::string head = R"({"meta":{"next_cursor":"n"},"results":[)";
  // The page object and the results array take two of the 512 levels.
  const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  passPage p;
  ASSERT_OK(json::decode(head + nested(510) + "]}", p));
  EXPECT_EQ(p.Results->at(0).Text, nested(510));

  struct row {
    std::string Doc;
    std::string Want;  // the error's text
  };
  const std::vector<row> bad = {
      {head + "{ \"a\" : " + nested(510) + "}]}", "json: exceeded max depth of 512 at offset 556"},
      {head + "{\"t\": \"ok < \xe2\x80\xa8\"}, {\"t\": \"bad \xc3( \"}]}",
       "json: invalid UTF-8 in string at offset 69"},
      {head + "{\"t\": \"a\"}, {\"t\": \"b\"} x]}",
       "json: invalid character 'x' after array element at offset 62"},
  };
  for (const auto& r : bad) {
    passPage kept;
    kept.Meta.NextCursor = "old";
    kept.Results.emplace().push_back(json::compactRaw{"1"});
    const Error err = json::decode(r.Doc, kept);
    EXPECT_NE(err.find<json::syntaxError>(), nullptr) << r.Want;
    EXPECT_THAT(err, failsWith(r.Want));
    EXPECT_EQ(kept.Meta.NextCursor, "old");
    ASSERT_TRUE(kept.Results.has_value());
    EXPECT_EQ(kept.Results->at(0).Text, "1");
  }

  // "results" of the wrong kind is the reader's type error; the rest is still decoded.
  Error err = json::decode(R"({"results":{"a": 1},"meta":{"next_cursor":"n"}})", p);
  EXPECT_THAT(err, failsWith("json: cannot decode object into field passPage.results of type array"));
  EXPECT_EQ(p.Meta.NextCursor, "n");
  EXPECT_FALSE(p.Results.has_value());
  err = json::decode(R"({"meta":{"next_cursor":"n"},"results":"[]"})", p);
  EXPECT_THAT(err, failsWith("json: cannot decode string into field passPage.results of type array"));

  ASSERT_OK(json::decode(R"({"meta":{},"results":null})", p));
  EXPECT_FALSE(p.Results.has_value());
  ASSERT_OK(json::decode(R"({"meta":{}})", p));
  EXPECT_FALSE(p.Results.has_value());
  ASSERT_OK(json::decode(R"({"results":[ ]})", p));
  ASSERT_TRUE(p.Results.has_value());
  EXPECT_TRUE(p.Results->empty());
}

struct arrayPage {
  std::optional<json::compactArray> Results;
};
[[maybe_unused]] auto jsonRecord(const arrayPage*) {
  return json::record<arrayPage>("arrayPage", json::field("results", &arrayPage::Results));
}

std::string repeated(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A whole list in one text: the same compaction and escapes as compactRaw elements, joined by
// commas, with the count; null or absent leaves it absent; another kind is a mismatch.
TEST(JsonRead, CompactArrayIsOneTextOfItsElements) {
  struct row {
    std::string Doc;
    std::optional<std::string> Text;
    size_t Count = 0;
    std::string Error;
  } rows[] = {
      {R"({"results":[ {"t" : "a < b"} , [ 1, 2 ] ,")" "\xe2\x80\xa8" R"( x" , 3.5e1, null ]})",
       R"([{"t":"a \u003c b"},[1,2],"\u2028 x",3.5e1,null])", 5, ""},
      {R"({"results":[]})", "[]", 0, ""},
      {"{\"results\":[\"\xe2\x80\xa9&\"]}", R"(["\u2029\u0026"])", 1, ""},
      {R"({"results":null})", std::nullopt, 0, ""},
      {R"({})", std::nullopt, 0, ""},
      {R"({"results":{"a":[1]}})", std::nullopt, 0,
       "json: cannot decode object into field arrayPage.results of type array"},
      // Elements far larger than the reader's working buffer.
      {R"({"results":[")" + std::string(100000, '<') + R"(", {"k" : ")" + std::string(70000, '&') + R"("}]})",
       R"([")" + repeated("\\u003c", 100000) + R"(",{"k":")" + repeated("\\u0026", 70000) + R"("}])", 2, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Doc);
    arrayPage p;
    EXPECT_EQ(json::decode(r.Doc, p).text(), r.Error);
    ASSERT_EQ(p.Results.has_value(), r.Text.has_value());
    if (!p.Results) continue;
    EXPECT_EQ(p.Results->Text, *r.Text);
    EXPECT_EQ(p.Results->Count, r.Count);
    EXPECT_EQ(json::encode(p), R"({"results":)" + *r.Text + "}");
  }
}

// Records are proved valid in batches through their compacted text. A fault anywhere, one that
// compaction could hide, or a record the fast parser refuses though it is valid, still gets the
// validator's own verdict on the whole document, and a valid array its exact compacted text.
TEST(JsonRead, CompactArrayBatchesKeepTheValidatorsVerdict) {
  std::string many = R"({"results":[)";
  for (int i = 0; i < 3000; ++i) {
    many += std::string(i > 0 ? ", " : "") + R"({"i": )" + std::to_string(i) + R"(, "t": "a < b"})";
  }
  const std::vector<std::string> docs = {
      R"({"results":[{"a":1}, {"b":123456789012345678901234567890}, {"c":"\ud800"}, [1e999]]})",
      many + "]}",
      many + R"(, {"i": 1 2}]})",
      many + R"(, {"i": tr ue}]})",
      many + R"(, {"i": "\<"}]})",
      many + ", {\"i\": \"\\\xe2\x80\xa8\"}]}",
      many + ", {\"i\": 1\x01}]}",
      many + R"(, {"i": [}]})",
      many + R"(, {"i": 1}, x]})",
      R"({"results":[{"a":1}, {"b":2})",
      // Separators between records proven valid, which validation passes over as one piece.
      many + R"( {"i": 1}]})",
      many + R"(, {"i": 1} ,, {"i": 2}]})",
      many + R"(, {"i": 1}, {"i": 2},]})",
      R"({"results":[, {"a":1}, {"b":2}]})",
      R"({"results":[{"a":1} {"b":2}, {"c":3}]})",
      R"({"results":[{"a":1} )" "\n,\t" R"( {"b":2}]})",
      R"({"results":[{"a":1}, 7, {"b":2}, {"c":3}]})",
      R"({"results":[{"a":1}, 7 {"b":2}, {"c":3}]})",
  };
  for (const std::string& doc : docs) {
    SCOPED_TRACE(doc.substr(doc.size() - std::min<size_t>(doc.size(), 60)));
    arrayPage p;
    const Error verdict = json::validate(doc);
    EXPECT_EQ(json::decode(doc, p).text(), verdict.text());
    if (verdict) continue;
    ASSERT_TRUE(p.Results.has_value());
    const size_t from = doc.find('[');
    std::string want;
    json::appendCompactRaw(want, std::string_view(doc).substr(from, doc.rfind(']') + 1 - from));
    EXPECT_EQ(p.Results->Text, want);
  }
}

TEST(JsonRead, OpenMapsTakeAnyObject) {
  kinds k;
  ASSERT_FALSE(json::decode(
      R"({"o":{"i":-5,"u":18446744073709551615,"f":1.5,"s":"x","b":true,"n":null,)"
      R"("a":[1,"x",{}],"o":{"k":"v"},"k":1,"k":2}})",
      k));
  EXPECT_EQ(std::get<int64_t>(k.O["i"].V), -5);
  EXPECT_EQ(std::get<uint64_t>(k.O["u"].V), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(std::get<json::raw>(k.O["f"].V).Text, "1.5");
  EXPECT_EQ(std::get<std::string>(k.O["s"].V), "x");
  EXPECT_TRUE(std::get<bool>(k.O["b"].V));
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(k.O["n"].V));
  EXPECT_EQ(std::get<json::array>(k.O["a"].V).size(), 3u);
  EXPECT_EQ(std::get<std::string>(std::get<json::object>(k.O["o"].V)["k"].V), "v");
  EXPECT_EQ(std::get<int64_t>(k.O["k"].V), 2);
  EXPECT_EQ(json::encode(k.O),
            R"({"a":[1,"x",{}],"b":true,"f":1.5,"i":-5,"k":2,"n":null,"o":{"k":"v"},"s":"x",)"
            R"("u":18446744073709551615})");
}

struct catalogue {
  std::map<std::string, meta> Entries;
};
[[maybe_unused]] auto jsonRecord(const catalogue*) {
  return json::record<catalogue>("catalogue", json::field("entries", &catalogue::Entries));
}

TEST(JsonRead, TypedMapsMatchNamesExactlyAndReportTheMemberPath) {
  catalogue c;
  ASSERT_FALSE(json::decode(
      R"({"Entries":{"linux/amd64":{"next_cursor":"a"},"Linux/AMD64":{"count":1},"x":null,)"
      R"("linux/amd64":{"count":2}}})",
      c));
  ASSERT_EQ(c.Entries.size(), 3u);
  EXPECT_EQ(c.Entries["linux/amd64"].NextCursor, "") << "a repeated name replaces the whole value";
  EXPECT_EQ(c.Entries["linux/amd64"].Count, 2u);
  EXPECT_EQ(c.Entries["Linux/AMD64"].Count, 1u);
  EXPECT_EQ(json::encode(c), R"({"entries":{"Linux/AMD64":{"next_cursor":"","count":1},)"
                             R"("linux/amd64":{"next_cursor":"","count":2},"x":{"next_cursor":"","count":0}}})");

  Error err = json::decode(R"({"entries":{"a":{"count":"3","next_cursor":"n"},"b":{"count":"x"}}})", c);
  ASSERT_TRUE(err);
  const auto* type = err.find<json::typeError>();
  ASSERT_NE(type, nullptr) << err.text();
  EXPECT_EQ(type->Path, "entries.a.count");
  EXPECT_EQ(c.Entries["a"].NextCursor, "n") << "the other members are still decoded";

  for (const char* wrong : {R"({"entries":[]})", R"({"entries":"x"})", R"({"entries":{"a":5}})"}) {
    EXPECT_NE(json::decode(wrong, c).find<json::typeError>(), nullptr) << wrong;
  }
  ASSERT_FALSE(json::decode(R"({"entries":null})", c));
  EXPECT_TRUE(c.Entries.empty());
}

TEST(JsonRead, RoundTrips) {
  const credentials c{"https://sarnik.example.org/p", "node-7", "tok\"en",
                      "lab & <el> \xe2\x80\xa8 \xc3\xa9", 1440, 5,
                      std::numeric_limits<int64_t>::min(), 1700000000};
  const std::string file = json::encodeIndented(c) + "\n";
  EXPECT_NE(file.find(R"("node_label": "lab \u0026 \u003cel\u003e \u2028 )"), std::string::npos);
  credentials back;
  ASSERT_FALSE(json::decode(file, back));
  EXPECT_EQ(back, c);

  openAlexPage p;
  ASSERT_FALSE(json::decode(
      "{\"meta\":{\"next_cursor\":\"n<\",\"count\":2},\"results\":[{\"t\": \"a < b\"}, [1]]}", p));
  EXPECT_EQ(json::encode(p),
            R"({"meta":{"next_cursor":"n\u003c","count":2},"results":[{"t":"a \u003c b"},[1]]})");
  openAlexPage again;
  ASSERT_FALSE(json::decode(json::encode(p), again));
  EXPECT_EQ(json::encode(again), json::encode(p));
}

}  // namespace
}  // namespace sarnik::json
