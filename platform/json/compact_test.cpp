#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/compact.h"

namespace {

using namespace sarnik::json;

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
  };
}

// The container with blanks after its opening bracket, which move every later byte by shift
// within the compactors' 64-byte blocks.
std::string shifted(const std::string& c, size_t shift) {
  return c.substr(0, 1) + std::string(shift, ' ') + c.substr(1);
}

using compactor = const char* (*)(const char*, const char*, bool, detail::compactBuffer&);

struct compacted {
  std::string Text;
  const char* End;
};

compacted run(compactor f, const char* p, const char* end, bool container) {
  detail::compactBuffer buf;
  const char* stop = f(p, end, container, buf);
  return {std::string(buf.text()), stop};
}

TEST(JsonCompact, CompactorsAgreeAcrossBlockEdges) {
  const std::vector<std::pair<const char*, compactor>> blockwise = {
      {"sse2", detail::compactSse2}, {"avx2", detail::compactAvx2}};
  for (const std::string& original : trickyContainers()) {
    for (size_t shift = 0; shift < 64; ++shift) {
      const std::string c = shifted(original, shift);
      // The same container again after it, so that a compactor stopping late is caught, and the
      // text's end just after it, so that the short last block is met too.
      const std::string text = c + " ,\n" + c;
      const char* end = text.data() + text.size();
      const compacted want = run(detail::compactBytewise, text.data(), end, true);
      ASSERT_EQ(want.End, text.data() + c.size()) << shift << " " << c;
      const compacted wantAll = run(detail::compactBytewise, text.data(), end, false);
      ASSERT_EQ(wantAll.Text, want.Text + "," + want.Text);
      for (const auto& [name, f] : blockwise) {
        const compacted got = run(f, text.data(), end, true);
        EXPECT_EQ(got.End, want.End) << name << " " << shift << " " << c;
        EXPECT_EQ(got.Text, want.Text) << name << " " << shift << " " << c;
        const compacted last = run(f, end - c.size(), end, true);
        EXPECT_EQ(last.End, end) << name << " " << shift << " " << c;
        EXPECT_EQ(last.Text, want.Text) << name << " " << shift << " " << c;
        const compacted all = run(f, text.data(), end, false);
        EXPECT_EQ(all.End, end) << name << " " << shift << " " << c;
        EXPECT_EQ(all.Text, wantAll.Text) << name << " " << shift << " " << c;
      }
    }
  }
}

TEST(JsonCompact, BytewiseSpellsOutTheEscapes) {
  const std::string in = "{ \"t\" : \"<a> & \xe2\x80\xa8\xe2\x80\xa9\xe2\x80\x93\" ,\n \"u\" : [ 1 ] }";
  const compacted got = run(detail::compactBytewise, in.data(), in.data() + in.size(), true);
  EXPECT_EQ(got.Text,
            "{\"t\":\"\\u003ca\\u003e \\u0026 \\u2028\\u2029\xe2\x80\x93\",\"u\":[1]}");
}

}  // namespace
