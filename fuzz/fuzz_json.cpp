// Decodes arbitrary bytes into a record with every field kind, and checks the validator against
// the byte-by-byte grammar, the compactor against the validator (a compaction not called lossy
// never turns invalid text valid), the block scanners and compactors against the byte-by-byte
// one, and values compacted while read against the writer's compaction of their exact text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/internal/compact.h"
#include "platform/json/internal/grammar.h"
#include "platform/json/json.h"
#include "platform/json/testing/bytewise.h"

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

// Every field kind; Raw is json::raw, or json::compactRaw for the twin read from the same text.
template <class Raw>
struct targetOf {
  std::string Text;
  int64_t Int = 0;
  uint64_t Uint = 0;
  bool Flag = false;
  Raw RawValue;
  std::optional<std::vector<Raw>> Records;
  json::object Open;
  inner Nested;
  std::vector<inner> List;
};
template <class Raw>
auto jsonRecord(const targetOf<Raw>*) {
  using t = targetOf<Raw>;
  return json::record<t>("target", json::field("text", &t::Text), json::field("int", &t::Int),
                         json::field("uint", &t::Uint), json::field("flag", &t::Flag),
                         json::field("raw", &t::RawValue), json::field("records", &t::Records),
                         json::field("open", &t::Open), json::field("nested", &t::Nested),
                         json::field("list", &t::List));
}
using target = targetOf<json::raw>;
using targetCompact = targetOf<json::compactRaw>;

// The records again as one compactArray, the form of a fetched page's records.
struct targetArray {
  std::optional<json::compactArray> Records;
};
[[maybe_unused]] auto jsonRecord(const targetArray*) {
  return json::record<targetArray>("target", json::field("records", &targetArray::Records));
}

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_json: %s\n", what);
    std::abort();
  }
}

// A byte-at-a-time compactor to hold the block compactor against.
std::string compacted(std::string_view text) {
  std::string out;
  if (!text.empty()) json::appendCompactRaw(out, text);
  return out;
}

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

// The scan paths this CPU runs; the others are left to a CPU that has them.
const std::vector<json::detail::scanPath>& paths() {
  static const std::vector<json::detail::scanPath> available = [] {
    std::vector<json::detail::scanPath> out;
    for (auto path : {json::detail::scanPath::portable, json::detail::scanPath::SSE2,
                      json::detail::scanPath::AVX2, json::detail::scanPath::AVX512}) {
      if (json::detail::scanPathAvailable(path)) out.push_back(path);
    }
    return out;
  }();
  return available;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool valid = json::validate(text).ok();
  require(valid == !json::detail::checkGrammar(text), "validator and grammar disagree");

  target t;
  t.Text = "untouched";
  const Error err = json::decode(text, t);
  require(valid || (err && t.Text == "untouched"), "invalid input stored something");
  targetArray a;
  const Error arrayErr = json::decode(text, a);
  require(valid || (arrayErr && !a.Records), "invalid input decoded as a compactArray");
  if (!valid) {
    // Unless a compactor calls its work lossy, what it made of a container is as invalid as the
    // container: the decoder validates records through their compacted text.
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || (text[first] != '[' && text[first] != '{')) return 0;
    const char* begin = text.data() + first;
    for (json::detail::scanPath path : paths()) {
      json::detail::compactBuffer buf;
      json::detail::compaction job{.Container = true, .Out = &buf};
      const char* after = json::detail::compactOn(path, begin, text.data() + text.size(), job);
      if (job.Lossy || json::validate(buf.text())) continue;
      // The compacted text is valid: so must be the container, with only white space after.
      require(json::validate(std::string_view(begin, static_cast<size_t>(after - begin))).ok(),
              "compaction made an invalid container valid");
    }
    return 0;
  }

  std::string compact;
  json::appendCompactRaw(compact, text);
  require(json::validate(compact).ok(), "compacted text is not valid");
  require(compact == referenceCompact(text), "compaction differs from the reference");
  std::string twice;
  json::appendCompactRaw(twice, compact);
  require(twice == compact, "compaction is not idempotent");

  // Every scanner finds the same end of a top-level container: one past its last byte. Every
  // compactor writes the same text, for the whole document and for the container alone, and
  // none calls its work on valid text lossy.
  const size_t first = text.find_first_not_of(" \t\r\n");
  const size_t last = text.find_last_not_of(" \t\r\n");
  const char* end = text.data() + text.size();
  using compactor = std::function<const char*(const char*, const char*, json::detail::compaction&)>;
  std::vector<compactor> all = {json::testing::compactBytewise};
  for (json::detail::scanPath path : paths()) {
    all.push_back([path](const char* p, const char* e, json::detail::compaction& job) {
      return json::detail::compactOn(path, p, e, job);
    });
  }
  for (const compactor& f : all) {
    json::detail::compactBuffer buf;
    json::detail::compaction job{.Out = &buf};
    require(f(text.data(), end, job) == end, "compactor stops early");
    require(buf.text() == compact, "block compactor differs");
    require(!job.Lossy, "valid text called lossy");
  }
  if (text[first] == '[' || text[first] == '{') {
    const char* begin = text.data() + first;
    const char* want = text.data() + last + 1;
    for (const compactor& f : all) {
      json::detail::compaction scan{.Container = true};
      require(f(begin, end, scan) == want, "scanner finds another container end");
      json::detail::compactBuffer buf;
      json::detail::compaction job{.Container = true, .Out = &buf};
      require(f(begin, end, job) == want, "compactor finds another container end");
      require(buf.text() == compact, "container compactor differs");
    }
  }

  // A valid document as an array element comes back as exactly its own text.
  std::vector<json::raw> one;
  const Error wrapped = json::decode("[" + std::string(text) + "\n]", one);
  if (wrapped.text().find("max depth") == std::string::npos) {  // one level more than text
    require(wrapped.ok() && one.size() == 1, "wrapped document does not decode");
    require(one[0].Text == text.substr(first, last - first + 1), "raw text differs");
  }

  // Values read as compactRaw hold what the writer makes of their exact text.
  targetCompact c;
  const Error compactErr = json::decode(text, c);
  require(compactErr.text() == err.text(), "compactRaw fields change the decoding error");
  require(c.RawValue.Text == compacted(t.RawValue.Text), "compactRaw field differs from the raw one");
  require(c.Records.has_value() == t.Records.has_value(), "compactRaw list presence differs");
  if (t.Records) {
    require(c.Records->size() == t.Records->size(), "compactRaw list length differs");
    for (size_t i = 0; i < t.Records->size(); ++i) {
      require((*c.Records)[i].Text == compacted((*t.Records)[i].Text), "compactRaw element differs");
    }
  }
  if (t.Records && !arrayErr) {
    std::string joined = "[";
    for (size_t i = 0; i < t.Records->size(); ++i) {
      if (i > 0) joined += ',';
      joined += compacted((*t.Records)[i].Text);
    }
    require(a.Records && a.Records->Text == joined + "]" && a.Records->Count == t.Records->size(),
            "compactArray differs from its elements read one by one");
  }
  std::vector<json::compactRaw> oneCompact;
  const Error wrappedCompact = json::decode("[" + std::string(text) + "\n]", oneCompact);
  require(wrappedCompact.text() == wrapped.text(), "wrapped compactRaw error differs");
  if (wrappedCompact.ok()) {
    require(oneCompact.size() == 1 && oneCompact[0].Text == compact, "wrapped compactRaw differs");
  }

  // What the writer produces from the decoded record reads back to the same text.
  const std::string encoded = json::encode(t);
  require(json::validate(encoded).ok(), "encoded record is not valid");
  target back;
  require(json::decode(encoded, back).ok(), "encoded record does not decode");
  require(json::encode(back) == encoded, "encode/decode round trip differs");
  return 0;
}
