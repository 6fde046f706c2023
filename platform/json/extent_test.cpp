#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/extent.h"
#include "platform/json/json.h"

namespace {

using namespace sarnik;

// Containers whose strings hold brackets, quotes and backslash runs.
std::vector<std::string> trickyContainers() {
  std::string backslashes;  // an even run, then an odd run escaping a quote, crossing blocks
  for (int i = 0; i < 70; ++i) backslashes += "\\\\";
  std::string bracketsInString = "{\"s\":\"";
  for (int i = 0; i < 50; ++i) bracketsInString += "[{]}";
  bracketsInString += "\",\"t\":[]}";
  return {
      "[]",
      "{}",
      R"({"a":"]}\"]}","b":[1,[2,{}]],"c":{"d":"\\"}})",
      "[\"" + backslashes + "\",\"" + backslashes + "\\\"]\",\"\\\\\\\"\"]",
      // an odd run alone, with no backslash in the block after it
      "[\"" + backslashes + "\\\"]" + std::string(70, 'x') + "\", \"]\", [\"}\"] ]",
      bracketsInString,
      std::string(100, '[') + std::string(100, ']'),
      "[[[[[[[[[[]]]]]]]]]]",
      "{\"\xc3\xa9\xe2\x80\xa8\":[\"\xf0\x9f\x98\x80\", {\"x\" : null} ],\n \"y\":\"\\u005d\"}",
  };
}

// The container with blanks after its opening bracket, which move every later byte by shift
// within the scanners' 64-byte blocks (counted from the container's start).
std::string shifted(const std::string& c, size_t shift) {
  return c.substr(0, 1) + std::string(shift, ' ') + c.substr(1);
}

TEST(JsonExtent, ScannersAgreeAcrossBlockEdges) {
  for (const std::string& original : trickyContainers()) {
    for (size_t shift = 0; shift < 64; ++shift) {
      const std::string c = shifted(original, shift);
      // The same container again after it, so that a scanner stopping late is caught, and the
      // text's end just after it, so that the short last block is met too.
      const std::string text = c + " ,\n" + c;
      const char* end = text.data() + text.size();
      const char* want = text.data() + c.size();
      EXPECT_EQ(json::detail::containerEndBytewise(text.data(), end), want) << shift << " " << c;
      EXPECT_EQ(json::detail::containerEndSse2(text.data(), end), want) << shift << " " << c;
      EXPECT_EQ(json::detail::containerEndAvx2(text.data(), end), want) << shift << " " << c;
      EXPECT_EQ(json::detail::containerEnd(text.data(), end), want) << shift << " " << c;
      EXPECT_EQ(json::detail::containerEnd(end - c.size(), end), end) << shift << " " << c;
    }
  }
}

TEST(JsonExtent, RawRecordsAcrossBlockEdges) {
  const std::vector<std::string> originals = trickyContainers();
  for (size_t shift = 0; shift < 64; ++shift) {
    std::vector<std::string> cases;
    std::string text = "[";
    for (const std::string& o : originals) {
      cases.push_back(shifted(o, shift));
      text += (cases.size() > 1 ? " ,\n" : "") + cases.back();
    }
    text += "]";
    std::vector<json::raw> records;
    ASSERT_FALSE(json::decode(text, records)) << shift;
    ASSERT_EQ(records.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(records[i].Text, cases[i]) << shift;
  }
}

}  // namespace
