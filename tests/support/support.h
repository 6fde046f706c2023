#pragma once
// Helpers for tests that run the built sarnik-node binary.
//
//   testing_support::tempDir home;
//   home.writeScript("bin/df", "#!/bin/sh\necho header\n");
//   auto run = testing_support::runNode({"-no-autostart"}, {{"HOME", home.path()}});
//   EXPECT_EQ(run.Status, 0); EXPECT_EQ(run.Stdout, "...");

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// A fresh directory under TMPDIR, removed with everything in it on destruction.
class tempDir {
 public:
  tempDir();
  ~tempDir();
  tempDir(const tempDir&) = delete;
  tempDir& operator=(const tempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string join(const std::string& rel) const { return path_ + "/" + rel; }
  // Writes a file (parents created), returns its path.
  std::string writeFile(const std::string& rel, const std::string& content, mode_t mode = 0644) const;
  // Writes an executable shell script, returns its path.
  std::string writeScript(const std::string& rel, const std::string& content) const;

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
mode_t fileMode(const std::string& path);  // permission bits; 0 when missing
bool exists(const std::string& path);

struct runResult {
  int Status = -1;  // exit status; -1 when ended by a signal
  std::string Stdout;
  std::string Stderr;
};

// The built node binary (SARNIK_NODE_BINARY overrides the one of this build).
std::string nodeBinary();
// The shared fixture directory (SARNIK_SHARED_DIR overrides the default ../shared).
std::string sharedDir();

// Runs a program with exactly the given environment (nothing inherited); argv[0] is program.
runResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, const std::string& stdinData = "",
                     const std::string& workDir = "");
// Runs the node binary with args and env. PATH defaults to a directory with no programs.
runResult runNode(const std::vector<std::string>& args, std::map<std::string, std::string> env,
                  const std::string& workDir = "");

}  // namespace testing_support
