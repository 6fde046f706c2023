#pragma once
// Runs the built sarnik-node binary for black-box tests.
//
//   sarnik::support::testing::tempDir home;
//   auto run = sarnik::support::testing::runNode({"-no-autostart"}, {{"HOME", home.path()}});
//   EXPECT_EQ(run.Status, 0); EXPECT_EQ(run.Stdout, "...");

#include <map>
#include <string>
#include <vector>

#include "tests/support/run_program.h"

namespace sarnik::support::testing {

// The built node binary (SARNIK_NODE_BINARY overrides the one of this build).
std::string nodeBinary();

// Whether the executable at path has a program interpreter, and so loads LD_PRELOAD libraries:
// the static release does not.
bool isDynamicExecutable(const std::string& path);

// This build runs under a sanitizer, and so does the node it built: the runtime's shadow memory
// and quarantine count in every measure of the node's memory and address space.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool sanitizedBuild = true;
#else
inline constexpr bool sanitizedBuild = false;
#endif

// The version string built into nodeBinary() by this build.
extern const char* const builtVersion;

// Runs the node binary with args and exactly env. PATH defaults to a directory with no programs.
runResult runNode(const std::vector<std::string>& args, std::map<std::string, std::string> env,
                  const std::string& workDir = "");

}  // namespace sarnik::support::testing
