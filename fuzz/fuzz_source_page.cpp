// Reads arbitrary bytes as a JSON source answer; the first byte picks OpenAlex, Crossref,
// DataCite or Europe PMC and, for the last two, the cursor the task carries. Decoding never
// crashes, and an accepted page uploads as valid, fully escaped JSON.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/page_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sarnik;
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  collectionTask task;
  task.PerPage = 25;
  static constexpr std::string_view cursors[] = {"", "*", "3", "AoE/xyz"};
  task.Cursor = std::string(cursors[(pick >> 2) & 3]);
  switch (pick & 3) {
    case 0:
      fuzzing::checkPage(decodeOpenAlexAnswer(text));
      break;
    case 1:
      fuzzing::checkPage(decodeCrossrefAnswer(text));
      break;
    case 2:
      task.Source = "datacite";
      fuzzing::checkPage(decodeJSONSourceAnswer(text, task));
      break;
    default:
      task.Source = "europepmc";
      fuzzing::checkPage(decodeJSONSourceAnswer(text, task));
      break;
  }
  return 0;
}
