#pragma once
// Runs a program in a child process with exactly the given environment and collects its exit
// status and both output streams.
//
//   auto run = sarnik::support::testing::runProgram("/bin/sh", {"-c", "echo hi"}, {{"PATH", "/bin"}});
//   EXPECT_EQ(run.Status, 0); EXPECT_EQ(run.Stdout, "hi\n");

#include <map>
#include <string>
#include <vector>

namespace sarnik::support::testing {

struct runResult {
  int Status = -1;  // exit status; -1 when ended by a signal
  std::string Stdout;
  std::string Stderr;
};

// The argument and environment arrays that exec takes, built before a fork: the child may
// only make async-signal-safe calls, and these need no allocation there.
class execArguments {
 public:
  execArguments(const std::string& program, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env);
  execArguments(const execArguments&) = delete;
  execArguments& operator=(const execArguments&) = delete;
  char* const* argv() { return argv_.data(); }
  char* const* envp() { return envp_.data(); }

 private:
  std::vector<std::string> args_;  // program first
  std::vector<std::string> env_;   // NAME=value
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

// Nothing of the test's environment is inherited; argv[0] is program.
runResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, const std::string& stdinData = "",
                     const std::string& workDir = "");

}  // namespace sarnik::support::testing
