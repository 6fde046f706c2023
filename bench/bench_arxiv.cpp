// A feed of 1,000 arXiv entries to work records and the completion body on one core, beside
// Python's xml.etree doing the same conversion (a child python3; only its conversion is
// timed) in the same run. The entries are those of the largest real arXiv answer, repeated.
//
//   bench_arxiv [fixture directory]   (default: tests/fixtures/real in the repository)

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "apps/worker-node/collection/page.h"
#include "bench/support/fixtures.h"
#include "bench/support/timing.h"
#include "platform/json/json.h"

namespace {

using namespace sarnik;
using bench::bestOf;
using bench::readFile;

// The head of the feed up to its first entry, its entries, and "</feed>".
std::string buildFeed(const std::string& source, size_t want) {
  const size_t first = source.find("<entry>");
  if (first == std::string::npos) return {};
  std::vector<std::string> entries;
  for (size_t pos = first; (pos = source.find("<entry>", pos)) != std::string::npos;) {
    const size_t end = source.find("</entry>", pos) + 8;
    entries.push_back(source.substr(pos, end - pos));
    pos = end;
  }
  std::string feed = source.substr(0, first);
  for (size_t i = 0; i < want; ++i) feed += entries[i % entries.size()] + "\n  ";
  return feed + "</feed>\n";
}

// Reads the feed with xml.etree, builds the same records (members in name order, <, >, & and
// the line and paragraph separators escaped) and the body; prints its best CPU time and the
// body's record count.
constexpr const char* pythonScript = R"PY(
import json, sys, time
import xml.etree.ElementTree as ET
A = '{http://www.w3.org/2005/Atom}'
X = '{http://arxiv.org/schemas/atom}'
data = open(sys.argv[1], 'rb').read()
runs = int(sys.argv[2])
def text(e, tag):
    c = e.find(tag)
    return '' if c is None or c.text is None else c.text
def convert():
    root = ET.fromstring(data)
    records = []
    for e in root.iter(A + 'entry'):
        records.append({
            'authors': [{'name': text(a, A + 'name')} for a in e.findall(A + 'author')],
            'doi': text(e, X + 'doi'), 'id': text(e, A + 'id'), 'published': text(e, A + 'published'),
            'summary': text(e, A + 'summary'), 'title': text(e, A + 'title'), 'updated': text(e, A + 'updated')})
    body = json.dumps({'next_cursor': '', 'results': records}, ensure_ascii=False, separators=(',', ':'))
    body = (body.replace('<', '\\u003c').replace('>', '\\u003e').replace('&', '\\u0026')
            .replace('\u2028', '\\u2028').replace('\u2029', '\\u2029'))
    return len(records), body
best = 1e300
for _ in range(runs):
    t0 = time.process_time()
    n, body = convert()
    best = min(best, time.process_time() - t0)
print(best, n)
)PY";

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path fixtures = bench::realFixtures(argc, argv);
  std::error_code ec;
  const std::filesystem::path source = fixtures / "arxiv" / "query_testing_start0_max100.xml";
  if (!std::filesystem::is_regular_file(source, ec)) {
    std::fprintf(stderr, "bench_arxiv: no arXiv answer at %s\n", source.c_str());
    return 1;
  }
  constexpr size_t entries = 1000;
  const std::string feed = buildFeed(readFile(source), entries);
  collectionTask task{.Source = "arxiv", .Cursor = "0", .PerPage = entries};
  std::string body;
  const auto convert = [&] {
    Result<pageResult> page = decodeArxivFeed(feed, task);
    if (!page || !page->Records || page->Records->size() != entries) std::abort();
    body = completionBody(*page);
  };
  convert();
  if (json::validate(body)) {
    std::fprintf(stderr, "bench_arxiv: the completion body is not valid JSON\n");
    return 1;
  }
  std::printf("feed: %zu bytes, %zu entries; body: %zu bytes\n", feed.size(), entries, body.size());
  std::printf("CPU time of one thread, best of 30 runs each\n");
  const double ours = bestOf(30, convert);
  std::printf("feed -> records -> body:      %8.2f ms  (%.0f MB/s)\n", ours * 1e3,
              static_cast<double>(feed.size()) / ours / 1e6);

  char dir[] = "/tmp/bench_arxiv.XXXXXX";
  if (!mkdtemp(dir)) return 1;
  const std::string feedPath = std::string(dir) + "/feed.xml", scriptPath = std::string(dir) + "/convert.py";
  std::ofstream(feedPath, std::ios::binary) << feed;
  std::ofstream(scriptPath) << pythonScript;
  const std::string command = "python3 " + scriptPath + " " + feedPath + " 30";
  FILE* child = popen(command.c_str(), "r");
  double theirs = 0;
  size_t theirRecords = 0;
  const bool read = child && std::fscanf(child, "%lf %zu", &theirs, &theirRecords) == 2;
  if (child) pclose(child);
  std::filesystem::remove_all(dir, ec);
  if (!read || theirRecords != entries) {
    std::printf("python3 xml.etree: skipped (no usable answer from python3)\n");
    return 0;
  }
  std::printf("python3 xml.etree, same job: %8.2f ms\n", theirs * 1e3);
  std::printf("ratio: %.1fx (goal at least 10x)\n", theirs / ours);
  return 0;
}
