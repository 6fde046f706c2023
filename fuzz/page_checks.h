#pragma once
// What every decoded page must satisfy, shared by the page-decoding fuzz targets.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "apps/worker-node/collection/page.h"
#include "platform/json/json.h"

namespace sarnik::fuzzing {

inline void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
  }
}

// An accepted page uploads as valid JSON in which no byte that the upload escapes is left raw;
// its records form a valid JSON array of as many elements as the page counts.
inline void checkPage(const Result<pageResult>& page) {
  if (!page.ok()) return;
  const std::string body = completionBody(*page);
  require(json::validate(body).ok(), "completion body is not valid JSON");
  require(body.find_first_of("<>&") == std::string::npos, "completion body holds a raw < > or &");
  require(body.find("\xE2\x80\xA8") == std::string::npos && body.find("\xE2\x80\xA9") == std::string::npos,
          "completion body holds a raw line or paragraph separator");
  if (page->Records) {
    std::vector<json::raw> records;
    require(json::decode(page->Records->Text, records).ok(), "records are not a valid JSON array");
    require(records.size() == page->Records->Count, "record count differs from the records");
  }
}

}  // namespace sarnik::fuzzing
