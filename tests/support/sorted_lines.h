#pragma once
// The lines of a text in byte order, for output whose lines come in no fixed order (threads).
//
//   EXPECT_EQ(sarnik::support::testing::sortedLines(run.Stdout), (std::vector<std::string>{"a", "b"}));

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace sarnik::support::testing {

inline std::vector<std::string> sortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace sarnik::support::testing
