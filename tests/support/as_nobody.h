#pragma once
// Root passes every permission check, so a test of a refusal runs the code under test in a
// child process that first drops to the unprivileged user nobody (when the test runs as root);
// the text the code gives comes back through a pipe.
//
//   const auto run = sarnik::support::testing::runAsNobody([&] { return replaceFile(p, "x", 0600).text(); });
//   ASSERT_TRUE(WIFEXITED(run.Status) && WEXITSTATUS(run.Status) == 0) << run.Status;
//   EXPECT_EQ(run.Text, "open " + p + ": permission denied");

#include <sys/types.h>
#include <sys/wait.h>

#include <functional>
#include <string>

namespace sarnik::support::testing {

inline constexpr uid_t nobodyID = 65534;

struct nobodyRun {
  int Status = -1;   // as waitpid gives it: exit 0 when the child switched users and wrote it all
  std::string Text;  // what f returned
};
nobodyRun runAsNobody(const std::function<std::string()>& f);

}  // namespace sarnik::support::testing
