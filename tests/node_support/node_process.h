#pragma once
// The built node started in the background, for tests that act while it runs: read its
// arguments, kill it at a chosen moment, bound its running time, measure its peak memory.
//
//   sarnik::support::testing::nodeProcess node({"-server", url}, {{"HOME", home}});
//   std::string args = node.commandLine();
//   sarnik::support::testing::nodeExit end = node.wait(std::chrono::seconds(10));
//   EXPECT_EQ(end.Status, 0); EXPECT_LT(end.PeakMemoryKiB, 64 * 1024);

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace sarnik::support::testing {

// Where the node's standard output goes.
enum class outputSink {
  captured,    // a file, read back by wait()
  closed,      // descriptor 1 not open at all
  unreadPipe,  // a pipe whose reading end is already closed: writes fail with EPIPE
};

struct nodeExit {
  int Status = -1;        // exit status; -1 when ended by a signal
  int Signal = 0;         // the signal that ended it, else 0
  bool TimedOut = false;  // still running at wait()'s limit, then killed
  std::string Stdout;     // only for outputSink::captured
  std::string Stderr;
  // The node's peak resident size (ru_maxrss), its children excluded. It counts the pages the
  // node shared with this process when it was forked, so it bounds the node's own peak from above
  // only; a bound that must hold for the node alone runs it under a small starter (GNU time).
  long PeakMemoryKiB = 0;
  std::chrono::milliseconds Took{0};  // from the start to the end of the process
};

class nodeProcess {
 public:
  // Runs nodeBinary() with args and exactly env (PATH defaults as for runNode); standard input
  // is /dev/null, and SIGPIPE has its default action whatever this process does with it.
  nodeProcess(const std::vector<std::string>& args, std::map<std::string, std::string> env,
              outputSink out = outputSink::captured);
  // The same for another program: a copy of the node in a test's folder, or a helper that runs
  // beside it.
  nodeProcess(const std::string& program, const std::vector<std::string>& args,
              std::map<std::string, std::string> env, outputSink out = outputSink::captured);
  ~nodeProcess();  // a child still running is killed and reaped
  nodeProcess(const nodeProcess&) = delete;
  nodeProcess& operator=(const nodeProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The arguments as /proc/PID/cmdline shows them to any user, NUL-separated.
  std::string commandLine() const;
  void kill() const;  // SIGKILL
  // Waits for the end, at most `limit`; past it the node is killed and TimedOut set.
  nodeExit wait(std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  tempDir outputs_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace sarnik::support::testing
