#pragma once
// The scanner's test oracle: the compaction done byte by byte, with none of the block paths'
// bit tricks, for the tests and the fuzz target to hold every path against.
//
//   detail::compactBuffer buf;
//   detail::compaction job{.Container = true, .Out = &buf};
//   const char* after = json::testing::compactBytewise(p, end, job);

#include "platform/json/internal/compact.h"

namespace sarnik::json::testing {

// The same end and text as every scan path for valid JSON. Invalid text may come out otherwise:
// control characters outside strings are kept rather than dropped, and escaped pairs are copied
// as they stand, so of compaction::Lossy's causes only the second arises here.
const char* compactBytewise(const char* p, const char* end, detail::compaction& job);

}  // namespace sarnik::json::testing
