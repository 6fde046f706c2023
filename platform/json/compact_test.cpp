#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/json/internal/compact.h"
#include "platform/json/json.h"
#include "platform/json/testing/bytewise.h"

namespace sarnik::json {
namespace {

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Containers with white space of every kind, characters to escape, line separators beside other
// characters that start with 0xE2, backslash runs and brackets inside strings.
std::vector<std::string> trickyContainers() {
  const std::string lineSep = "\xe2\x80\xa8";
  const std::string paraSep = "\xe2\x80\xa9";
  const std::string others = "\xe2\x80\x93\xe2\x82\xac\xe2\x80\xaf";  // dash, euro, narrow space
  return {
      "[ ]",
      "{ \"a\" : \"<]}\\\" &\" ,\n\t\"b\" : [ 1 , [ 2 , { } ] ] ,\r\n \"c\" : { \"d\" : \"\\\\\" } }",
      "[ \"" + repeat("\\\\", 70) + "\" , \"" + repeat("\\\\", 70) + "\\\"]\" , \"\\\\\\\"\" ]",
      "[\"" + repeat("a" + lineSep, 30) + others + paraSep + "\" , \"" + paraSep + "\"]",
      "[\"" + repeat(lineSep, 40) + repeat(others, 10) + repeat(paraSep + " ", 30) + "\"]",
      "{\"s\" : \"" + repeat("[{]} <>&", 50) + "\" , \"t\" : [ ] }",
      repeat("[ ", 70) + repeat("\n ]", 70),
      "[" + std::string(100, ' ') + "1" + std::string(70, '\n') + ", \"x y\"\t]",
      // an odd backslash run alone, with no backslash in the block after it
      "[\"" + repeat("\\\\", 70) + "\\\"]" + std::string(70, 'x') + "\", \"]\", [\"}\"] ]",
      std::string(100, '[') + std::string(100, ']'),
      "{\"\xc3\xa9\xe2\x80\xa8\":[\"\xf0\x9f\x98\x80\", {\"x\" : null} ],\n \"y\":\"\\u005d\"}",
  };
}

// The container with blanks after its opening bracket, which move every later byte by shift
// within the compactors' 64-byte blocks.
std::string shifted(const std::string& c, size_t shift) {
  return c.substr(0, 1) + std::string(shift, ' ') + c.substr(1);
}

using compactor = std::function<const char*(const char*, const char*, detail::compaction&)>;

struct compacted {
  std::string Text;
  const char* End;
  bool Lossy;
};

compacted run(compactor f, const char* p, const char* end, bool container) {
  detail::compactBuffer buf;
  detail::compaction job{.Container = container, .Out = &buf};
  const char* stop = f(p, end, job);
  return {std::string(buf.text()), stop, job.Lossy};
}

// Where the scan alone, without output, finds the end.
const char* scanEnd(compactor f, const char* p, const char* end) {
  detail::compaction job{.Container = true};
  return f(p, end, job);
}

const compactor oracle = json::testing::compactBytewise;

// One scan path forced; a path this CPU cannot run is skipped with its reason, never run down
// another path in its place.
struct pathRow {
  const char* Name;
  detail::scanPath Path;
  const char* Missing;
};

class JsonScanPath : public ::testing::TestWithParam<pathRow> {
 protected:
  void SetUp() override {
    if (!detail::scanPathAvailable(GetParam().Path)) GTEST_SKIP() << GetParam().Missing;
  }
  static compactor path() {
    const detail::scanPath path = GetParam().Path;
    return [path](const char* p, const char* end, detail::compaction& job) {
      return detail::compactOn(path, p, end, job);
    };
  }
};

INSTANTIATE_TEST_SUITE_P(
    Paths, JsonScanPath,
    ::testing::Values(pathRow{"portable", detail::scanPath::portable, ""},
                      pathRow{"SSE2", detail::scanPath::SSE2, "no SSE2: not an x86-64 build"},
                      pathRow{"AVX2", detail::scanPath::AVX2, "no AVX2 on this CPU"},
                      pathRow{"AVX512", detail::scanPath::AVX512, "no AVX-512 (F, BW, VBMI2) on this CPU"}),
    [](const ::testing::TestParamInfo<pathRow>& info) { return std::string(info.param.Name); });

TEST_P(JsonScanPath, AgreesWithTheOracleAcrossBlockEdges) {
  const compactor f = path();
  for (const std::string& original : trickyContainers()) {
    for (size_t shift = 0; shift < 64; ++shift) {
      const std::string c = shifted(original, shift);
      // The same container again after it, so that a compactor stopping late is caught, and the
      // text's end just after it, so that the short last block is met too.
      const std::string text = c + " ,\n" + c;
      const char* end = text.data() + text.size();
      const compacted want = run(oracle, text.data(), end, true);
      ASSERT_EQ(want.End, text.data() + c.size()) << shift << " " << c;
      ASSERT_EQ(scanEnd(oracle, text.data(), end), want.End) << shift << " " << c;
      const compacted wantAll = run(oracle, text.data(), end, false);
      ASSERT_EQ(wantAll.Text, want.Text + "," + want.Text);
      const compacted got = run(f, text.data(), end, true);
      EXPECT_EQ(got.End, want.End) << shift << " " << c;
      EXPECT_EQ(got.Text, want.Text) << shift << " " << c;
      const compacted last = run(f, end - c.size(), end, true);
      EXPECT_EQ(last.End, end) << shift << " " << c;
      EXPECT_EQ(last.Text, want.Text) << shift << " " << c;
      const compacted all = run(f, text.data(), end, false);
      EXPECT_EQ(all.End, end) << shift << " " << c;
      EXPECT_EQ(all.Text, wantAll.Text) << shift << " " << c;
      EXPECT_FALSE(got.Lossy || all.Lossy) << shift << " " << c;
      EXPECT_EQ(scanEnd(f, text.data(), end), want.End) << shift << " " << c;
      EXPECT_EQ(scanEnd(f, end - c.size(), end), end) << shift << " " << c;
      EXPECT_EQ(detail::containerEnd(text.data(), end), want.End) << shift << " " << c;
    }
  }
}

// Records read through the reader keep their exact text wherever they fall in the blocks.
TEST(JsonCompact, RawRecordsAcrossBlockEdges) {
  const std::vector<std::string> originals = trickyContainers();
  for (size_t shift = 0; shift < 64; ++shift) {
    std::vector<std::string> cases;
    std::string text = "[";
    for (const std::string& o : originals) {
      cases.push_back(shifted(o, shift));
      text += (cases.size() > 1 ? " ,\n" : "") + cases.back();
    }
    text += "]";
    std::vector<raw> records;
    ASSERT_FALSE(decode(text, records)) << shift;
    ASSERT_EQ(records.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(records[i].Text, cases[i]) << shift;
  }
}

// Unless a compactor calls its work lossy, the compacted text is valid exactly when the text it
// came from is: the decoder validates records through what it compacted.
TEST_P(JsonScanPath, LossyMarksDropsThatCouldHideAFault) {
  const compactor f = path();
  struct row {
    std::string Text;
    bool Lossy;
  };
  const std::string gap(70, ' ');  // takes a run of white space across a block edge
  const std::vector<row> rows = {
      {"[1 2]", true},
      {"[1" + gap + "2]", true},
      {"[tr ue]", true},
      {"[- 1]", true},
      {"[1.5 e3]", true},
      {"{\"a\":1\t\n0}", true},
      {"[1\x01]", true},
      {"[\x01" + gap + "1]", true},
      {"[1,\x1f" "2]", true},
      {"[\"\\<\"]", true},
      {"[\"a\\\\\\\xe2\x80\xa8\"]", true},
      {"[1 , 2]", false},
      {"[\"a\" \"b\"]", false},
      {"[1 \"b\"]", false},
      {"[true" + gap + "]", false},
      {"{ \"a\" : [ 1 , 2 ] , \"b\" : null }", false},
  };
  for (const row& r : rows) {
    for (size_t shift = 0; shift < 64; shift += 7) {
      const std::string text = shifted(r.Text, shift);
      const char* end = text.data() + text.size();
      const bool valid = validate(text).ok();
      for (const compactor& g : {f, oracle}) {
        const compacted got = run(g, text.data(), end, true);
        if (!got.Lossy) {
          EXPECT_EQ(validate(got.Text).ok(), valid) << shift << " " << r.Text;
        }
      }
      EXPECT_EQ(run(f, text.data(), end, true).Lossy, r.Lossy) << shift << " " << r.Text;
    }
  }
}

// A buffer that spills into a text whenever its room runs out gives the same text, in two parts,
// as one that grows: every compactor asks for room only where all it wrote is final.
TEST_P(JsonScanPath, SpillingBufferKeepsTheText) {
  const compactor f = path();
  std::string many = "[";
  for (const std::string& c : trickyContainers()) many += c + " ,\n";
  many = repeat(many, 120);  // several times the buffer's spill size
  many += "1]";
  const std::string text = many + " , []";
  const char* end = text.data() + text.size();
  const compacted want = run(oracle, text.data(), end, true);
  ASSERT_GT(want.Text.size(), 3 * detail::compactBuffer::spillBytes);
  for (const compactor& g : {f, oracle}) {
    std::string sink = "x";
    detail::compactBuffer buf;
    buf.spillTo(&sink);
    detail::compaction job{.Container = true, .Out = &buf};
    EXPECT_EQ(g(text.data(), end, job), want.End);
    EXPECT_GT(sink.size(), 1u);
    EXPECT_EQ(sink + std::string(buf.text()), "x" + want.Text);
  }
}

TEST(JsonCompact, OracleSpellsOutTheEscapes) {
  const std::string in = "{ \"t\" : \"<a> & \xe2\x80\xa8\xe2\x80\xa9\xe2\x80\x93\" ,\n \"u\" : [ 1 ] }";
  const compacted got = run(oracle, in.data(), in.data() + in.size(), true);
  EXPECT_EQ(got.Text,
            "{\"t\":\"\\u003ca\\u003e \\u0026 \\u2028\\u2029\xe2\x80\x93\",\"u\":[1]}");
}

}  // namespace
}  // namespace sarnik::json
