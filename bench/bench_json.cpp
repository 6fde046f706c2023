// An 8 MiB OpenAlex page from source answer to completion body on one core: the answer read
// into its record (whole-document validation included, each work record kept compacted and
// escaped) and the body {"next_cursor":...,"results":[...]} written. Beside it, in the same run:
// simdjson's DOM parse alone, the floor under a validating reader, and `jq -c` doing the same
// conversion on the same bytes.
//
//   bench_json [fixture directory]   (default: tests/fixtures/real in the repository)

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <simdjson.h>

#include "bench/support/fixtures.h"
#include "apps/worker-node/collection/testing/openalex_page.h"
#include "bench/support/timing.h"
#include "apps/worker-node/collection/page.h"
#include "platform/json/json.h"

namespace {

using namespace sarnik;
using bench::bestOf;
using bench::childSeconds;
using bench::readFile;

// The same page read the way it was before compactRaw: exact texts, compacted when written.
struct rawPage {
  json::raw Meta;
  std::optional<std::vector<json::raw>> Results;
};
[[maybe_unused]] auto jsonRecord(const rawPage*) {
  return json::record<rawPage>("rawPage", json::field("meta", &rawPage::Meta),
                               json::field("results", &rawPage::Results));
}

double mbPerSecond(size_t bytes, double seconds) {
  return static_cast<double>(bytes) / seconds / 1e6;
}

// The job, through the node's own functions: source answer in, completion body out.
std::string completionFromAnswer(std::string_view answer, size_t& records) {
  Result<pageResult> page = decodeOpenAlexAnswer(answer);
  if (!page) {
    std::fprintf(stderr, "bench_json: %s\n", page.error().text().c_str());
    std::abort();
  }
  records = page->Records ? page->Records->Count : 0;
  return completionBody(std::move(*page));
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path fixtures = bench::realFixtures(argc, argv);
  std::error_code ec;
  if (!std::filesystem::is_directory(fixtures / "openalex", ec)) {
    std::fprintf(stderr, "bench_json: no OpenAlex answers under %s\n", fixtures.c_str());
    return 1;
  }
  size_t records = 0;
  const std::optional<std::string> built = collection::testing::openAlexPage(fixtures / "openalex", records);
  if (!built) {
    std::fprintf(stderr, "bench_json: no OpenAlex page with records under %s\n", fixtures.c_str());
    return 1;
  }
  const std::string& text = *built;
  std::printf("page: %zu bytes, %zu records from the real OpenAlex answers\n", text.size(),
              records);

  // The body is checked once: valid, every record there, and no white space left between
  // tokens (it must be as long as its own compaction).
  size_t got = 0;
  std::string body = completionFromAnswer(text, got);
  std::string recompacted;
  json::appendCompactRaw(recompacted, body);
  if (got != records || json::validate(body) || recompacted != body) {
    std::fprintf(stderr, "bench_json: the completion body is wrong\n");
    return 1;
  }
  std::printf("body: %zu bytes\n", body.size());

  std::printf("CPU time of one thread, best of 30 runs in turns; MB = 10^6 bytes of the answer\n");
  const simdjson::padded_string padded(text);
  simdjson::dom::parser parser;
  const auto [jobSeconds, floorSeconds, validateSeconds, twoPassSeconds] = bench::bestOfEach<4>(
      30, {[&] { body = completionFromAnswer(text, got); },
           [&] {
             if (parser.parse(padded).error()) std::abort();
           },
           [&] {
             if (json::validate(text)) std::abort();
           },
           // Before compactRaw: exact texts read, then compacted as the body is written.
           [&] {
             rawPage p;
             if (json::decode(text, p)) std::abort();
             body = json::encode(p);
           }});

  const double job = mbPerSecond(text.size(), jobSeconds);
  const double floor = mbPerSecond(text.size(), floorSeconds);
  std::printf("answer -> completion body:  %6.0f MB/s  (%.2f ms)\n", job, jobSeconds * 1e3);
  std::printf("simdjson DOM parse alone:   %6.0f MB/s  (%.2f ms)  job at %.0f%% of it (floor 60%%)\n",
              floor, floorSeconds * 1e3, 100 * job / floor);
  std::printf("  validate only:            %6.0f MB/s\n", mbPerSecond(text.size(), validateSeconds));
  std::printf("  raw texts, compacted on write: %6.0f MB/s\n",
              mbPerSecond(text.size(), twoPassSeconds));

  if (std::system("command -v jq >/dev/null 2>&1") != 0) {
    std::printf("jq -c: skipped (jq not found)\n");
    return 0;
  }
  char tmp[] = "/tmp/bench_json_XXXXXX";
  const int fd = mkstemp(tmp);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    std::perror("bench_json: temp file");
    return 1;
  }
  close(fd);
  const std::string command =
      std::string("jq -c '{next_cursor: .meta.next_cursor, results: .results}' ") + tmp +
      " >/dev/null";
  const double jqSeconds = bestOf(3, [&] {
    if (std::system(command.c_str()) != 0) std::abort();
  }, childSeconds);
  std::remove(tmp);
  const double jq = mbPerSecond(text.size(), jqSeconds);
  std::printf("jq -c, same conversion:     %6.0f MB/s  (%.2f ms, whole process)  job at %.0fx it "
              "(goal 25x)\n",
              jq, jqSeconds * 1e3, job / jq);
  return 0;
}
