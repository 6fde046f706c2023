// Decodes arbitrary bytes into a record with every field kind, and checks the validator against
// the byte-by-byte grammar, the compactor against the validator and the block scanners of value
// extents against the byte-by-byte one.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/extent.h"
#include "platform/json/grammar.h"
#include "platform/json/json.h"

namespace {

using namespace sarnik;

struct inner {
  std::string Name;
  std::vector<int64_t> Values;
};
[[maybe_unused]] auto jsonRecord(const inner*) {
  return json::record<inner>("inner", json::field("name", &inner::Name),
                             json::field("values", &inner::Values));
}

struct target {
  std::string Text;
  int64_t Int = 0;
  uint64_t Uint = 0;
  bool Flag = false;
  json::raw Raw;
  std::optional<std::vector<json::raw>> Records;
  json::object Open;
  inner Nested;
  std::vector<inner> List;
};
[[maybe_unused]] auto jsonRecord(const target*) {
  return json::record<target>(
      "target", json::field("text", &target::Text), json::field("int", &target::Int),
      json::field("uint", &target::Uint), json::field("flag", &target::Flag),
      json::field("raw", &target::Raw), json::field("records", &target::Records),
      json::field("open", &target::Open), json::field("nested", &target::Nested),
      json::field("list", &target::List));
}

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_json: %s\n", what);
    std::abort();
  }
}

// A byte-at-a-time compactor to hold the block compactor against.
std::string referenceCompact(std::string_view text) {
  std::string out;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inString) {
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out += c;
      inString = c == '"';
    } else if (c == '\\') {
      out += text.substr(i, 2);
      ++i;
    } else if (c == '"') {
      out += c;
      inString = false;
    } else if (c == '<') {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool valid = json::validate(text).ok();
  require(valid == json::detail::checkGrammar(text).empty(), "validator and grammar disagree");

  target t;
  t.Text = "untouched";
  const Error err = json::decode(text, t);
  require(valid || (err && t.Text == "untouched"), "invalid input stored something");
  if (!valid) return 0;

  std::string compact;
  json::appendCompactRaw(compact, text);
  require(json::validate(compact).ok(), "compacted text is not valid");
  require(compact == referenceCompact(text), "compaction differs from the reference");
  std::string twice;
  json::appendCompactRaw(twice, compact);
  require(twice == compact, "compaction is not idempotent");

  // Every scanner finds the same end of a top-level container: one past its last byte.
  const size_t first = text.find_first_not_of(" \t\r\n");
  const size_t last = text.find_last_not_of(" \t\r\n");
  if (text[first] == '[' || text[first] == '{') {
    const char* begin = text.data() + first;
    const char* end = text.data() + text.size();
    const char* want = text.data() + last + 1;
    require(json::detail::containerEndBytewise(begin, end) == want, "bytewise extent differs");
    require(json::detail::containerEndSse2(begin, end) == want, "SSE2 extent differs");
    require(json::detail::containerEndAvx2(begin, end) == want, "AVX2 extent differs");
  }

  // A valid document as an array element comes back as exactly its own text.
  std::vector<json::raw> one;
  const Error wrapped = json::decode("[" + std::string(text) + "\n]", one);
  if (wrapped.text().find("max depth") == std::string::npos) {  // one level more than text
    require(wrapped.ok() && one.size() == 1, "wrapped document does not decode");
    require(one[0].Text == text.substr(first, last - first + 1), "raw text differs");
  }

  // What the writer produces from the decoded record reads back to the same text.
  const std::string encoded = json::encode(t);
  require(json::validate(encoded).ok(), "encoded record is not valid");
  target back;
  require(json::decode(encoded, back).ok(), "encoded record does not decode");
  require(json::encode(back) == encoded, "encode/decode round trip differs");
  return 0;
}
