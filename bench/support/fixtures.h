#pragma once
// The recorded answers of the public sources that benchmarks read, and reading a file whole.
//
//   const std::filesystem::path fixtures = realFixtures(argc, argv);
//   const std::string feed = readFile(fixtures / "arxiv" / "query_testing_start0_max100.xml");

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace bench {

// The folder named by the first argument, or else tests/fixtures/real in the repository
// (SARNIK_SOURCE_DIR, set by the build). The caller checks that what it needs is there.
inline std::filesystem::path realFixtures(int argc, char** argv) {
  if (argc > 1) return argv[1];
  return std::filesystem::path(SARNIK_SOURCE_DIR) / "tests" / "fixtures" / "real";
}

// The whole file; empty when it cannot be read.
inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace bench
