// JSON throughput on a full-size OpenAlex page built from real records: reading the page into
// its record (validation included) and compacting every work record for the upload, beside
// `jq -c '.results[]'` doing the same job on the same bytes.
//
//   bench_json [fixture directory]   (default: ../shared/fixtures/real beside the repository)

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <simdjson.h>

#include "platform/json/json.h"

namespace {

using namespace sarnik;

struct pageMeta {
  std::string NextCursor;
};
[[maybe_unused]] auto jsonRecord(const pageMeta*) {
  return json::record<pageMeta>("meta", json::field("next_cursor", &pageMeta::NextCursor));
}

struct page {
  pageMeta Meta;
  std::optional<std::vector<json::raw>> Results;
};
[[maybe_unused]] auto jsonRecord(const page*) {
  return json::record<page>("openAlexPage", json::field("meta", &page::Meta),
                            json::field("results", &page::Results));
}

// The whole-page shape with the meta object kept as text, to rebuild a bigger page.
struct pageParts {
  json::raw Meta;
  std::optional<std::vector<json::raw>> Results;
};
[[maybe_unused]] auto jsonRecord(const pageParts*) {
  return json::record<pageParts>("pageParts", json::field("meta", &pageParts::Meta),
                                 json::field("results", &pageParts::Results));
}

constexpr size_t targetBytes = 8 << 20;

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// CPU time of this thread, in seconds: the figures stay those of one core even when other
// work shares the machine.
double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// CPU time (user and system) of the children waited for so far, in seconds.
double childSeconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Best time of several runs, in seconds, by the given clock.
double bestOf(int runs, const std::function<void()>& f, double (*clock)() = threadSeconds) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const double t0 = clock();
    f();
    best = std::min(best, clock() - t0);
  }
  return best;
}

double mbPerSecond(size_t bytes, double seconds) { return static_cast<double>(bytes) / seconds / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path repo = std::filesystem::path(__FILE__).parent_path().parent_path();
  const std::filesystem::path fixtures =
      argc > 1 ? std::filesystem::path(argv[1]) : repo / ".." / "shared" / "fixtures" / "real";
  std::filesystem::path biggest;
  for (const auto& e : std::filesystem::directory_iterator(fixtures / "openalex")) {
    if (e.path().extension() == ".json" &&
        (biggest.empty() || e.file_size() > std::filesystem::file_size(biggest))) {
      biggest = e.path();
    }
  }
  if (biggest.empty()) {
    std::cerr << "bench_json: no OpenAlex page under " << fixtures << "\n";
    return 1;
  }

  pageParts parts;
  if (Error err = json::decode(readFile(biggest), parts); err || !parts.Results ||
                                                          parts.Results->empty()) {
    std::cerr << "bench_json: cannot read " << biggest << ": " << err.text() << "\n";
    return 1;
  }
  // Repeat the real records, as received, up to about 8 MiB.
  std::string text = "{\"meta\": " + parts.Meta.Text + ", \"results\": [";
  size_t records = 0;
  for (size_t i = 0; text.size() < targetBytes; ++i, ++records) {
    if (i > 0) text += ", ";
    text += (*parts.Results)[i % parts.Results->size()].Text;
  }
  text += "]}";
  std::printf("page: %zu bytes, %zu records (from %s)\n", text.size(), records,
              biggest.filename().c_str());

  std::printf("CPU time of one thread, best of several runs; MB = 10^6 bytes\n");
  constexpr int runs = 9;
  page p;
  const double validateSeconds = bestOf(runs, [&] {
    if (json::validate(text)) std::abort();
  });
  // The fast parser alone, on input already padded: the floor under validation on this machine.
  const simdjson::padded_string padded(text);
  simdjson::dom::parser parser;
  const double parserSeconds = bestOf(runs, [&] {
    if (parser.parse(padded).error()) std::abort();
  });
  const double decodeSeconds = bestOf(runs, [&] {
    if (json::decode(text, p) || !p.Results || p.Results->size() != records) std::abort();
  });

  size_t recordBytes = 0;
  for (const auto& r : *p.Results) recordBytes += r.Text.size();
  std::string out;
  const double compactSeconds = bestOf(runs, [&] {
    out.clear();
    for (const auto& r : *p.Results) json::appendCompactRaw(out, r.Text);
  });

  std::printf("simdjson DOM parse alone: %7.0f MB/s  (reference)\n",
              mbPerSecond(text.size(), parserSeconds));
  std::printf("validate only:           %8.0f MB/s\n", mbPerSecond(text.size(), validateSeconds));
  std::printf("(a) validate + decode:   %8.0f MB/s  (%.2f ms)\n",
              mbPerSecond(text.size(), decodeSeconds), decodeSeconds * 1e3);
  std::printf("(b) compact records:     %8.0f MB/s  (%.2f ms, %zu -> %zu bytes)\n",
              mbPerSecond(recordBytes, compactSeconds), compactSeconds * 1e3, recordBytes,
              out.size());

  if (std::system("command -v jq >/dev/null 2>&1") != 0) {
    std::printf("jq -c '.results[]':      skipped (jq not found)\n");
    return 0;
  }
  char tmp[] = "/tmp/bench_json_XXXXXX";
  const int fd = mkstemp(tmp);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    std::perror("bench_json: temp file");
    return 1;
  }
  close(fd);
  const std::string command = std::string("jq -c '.results[]' ") + tmp + " >/dev/null";
  const double jqSeconds = bestOf(3, [&] {
    if (std::system(command.c_str()) != 0) std::abort();
  }, childSeconds);
  std::remove(tmp);
  std::printf("jq -c '.results[]':      %8.0f MB/s  (%.2f ms CPU, whole job)\n",
              mbPerSecond(text.size(), jqSeconds), jqSeconds * 1e3);
  return 0;
}
