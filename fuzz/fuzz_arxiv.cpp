// Reads arbitrary bytes as an arXiv Atom feed: the reader never crashes, and a feed it accepts
// becomes records that upload as valid, fully escaped JSON.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/page_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sarnik;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  collectionTask task;
  task.Source = "arxiv";
  task.Cursor = "0";
  task.PerPage = 50;
  const Result<pageResult> page = decodeArxivFeed(text, task);
  fuzzing::checkPage(page);
  return 0;
}
