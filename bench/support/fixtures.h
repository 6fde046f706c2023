#pragma once
// The recorded answers of the public sources that benchmarks read, and reading a file whole.
//
//   const std::filesystem::path fixtures = realFixtures(argc, argv);
//   const std::string feed = readFile(fixtures / "arxiv" / "query_testing_start0_max100.xml");

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace bench {

// The folder named by the first argument, or else shared/fixtures/real beside the repository
// (SARNIK_SOURCE_DIR, set by the build) or beside one of its parent folders (a worktree may sit
// deeper than the main checkout). The caller checks that what it needs is there.
inline std::filesystem::path realFixtures(int argc, char** argv) {
  if (argc > 1) return argv[1];
  std::filesystem::path fixtures;
  std::error_code ec;
  for (std::filesystem::path dir = SARNIK_SOURCE_DIR; dir.has_relative_path(); dir = dir.parent_path()) {
    fixtures = dir.parent_path() / "shared" / "fixtures" / "real";
    if (std::filesystem::is_directory(fixtures, ec)) break;
  }
  return fixtures;
}

// The whole file; empty when it cannot be read.
inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace bench
