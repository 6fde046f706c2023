#pragma once
// An OpenAlex answer of up to 8 MiB made of real records, as the benchmarks and the memory tests
// feed it to the node.
//
//   size_t records = 0;
//   std::optional<std::string> page = openAlexPage(fixtures / "openalex", records);

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.h"

namespace sarnik::collection::testing {

struct recordedOpenAlexPage {
  sarnik::json::raw Meta;
  std::optional<std::vector<sarnik::json::raw>> Results;
};
[[maybe_unused]] inline auto jsonRecord(const recordedOpenAlexPage*) {
  namespace json = sarnik::json;
  return json::record<recordedOpenAlexPage>("recordedOpenAlexPage", json::field("meta", &recordedOpenAlexPage::Meta),
                                            json::field("results", &recordedOpenAlexPage::Results));
}

inline constexpr size_t openAlexPageLimit = size_t{8} << 20;

// The meta object of the largest recorded answer in dir, then the records of every recorded
// answer, as received, taken in turn until the next one would not fit.
inline std::optional<std::string> openAlexPage(const std::filesystem::path& dir, size_t& records) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".json") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::string meta;
  size_t metaSource = 0;
  std::vector<std::string> pool;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    recordedOpenAlexPage p;
    if (sarnik::json::decode(text, p) || !p.Results) continue;
    for (auto& r : *p.Results) pool.push_back(std::move(r.Text));
    if (!p.Meta.Text.empty() && text.size() > metaSource) {
      meta = p.Meta.Text;
      metaSource = text.size();
    }
  }
  if (pool.empty() || meta.empty()) return std::nullopt;
  std::string text = "{\"meta\": " + meta + ", \"results\": [";
  records = 0;
  for (size_t i = 0;; ++i, ++records) {
    const std::string& r = pool[i % pool.size()];
    if (text.size() + r.size() + 2 + 2 > openAlexPageLimit) break;
    if (i > 0) text += ", ";
    text += r;
  }
  text += "]}";
  return text;
}

}  // namespace sarnik::collection::testing
