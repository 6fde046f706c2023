#include "apps/worker-node/run_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "apps/worker-node/messages.h"
#include "tests/support/file_helpers.h"
#include "tests/support/temp_dir.h"

namespace sarnik {
namespace {

using support::testing::fileMode;
using support::testing::readFile;
using support::testing::tempDir;

// Standard error sent to a file while it lives.
class stderrToFile {
 public:
  explicit stderrToFile(const std::string& path)
      : saved_(::dup(2)), file_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
    ::dup2(file_, 2);
  }
  ~stderrToFile() {
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(file_);
  }

 private:
  int saved_;
  int file_;
};

class RunLogTest : public ::testing::Test {
 protected:
  void TearDown() override { stopRunLogForTesting(); }
  tempDir dir;
};

TEST_F(RunLogTest, EveryLineWithItsTimeInAnOwnerOnlyFile) {
  const std::string path = dir.join("state/sarnik/node.log");
  startRunLog(path);
  say(standardOutput, {"Node is up to date"});
  say(standardError, {"Sarnik node error:", "Sarnik API error (500): x"});
  const std::string log = readFile(path);
  const std::regex shape(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z Node is up to date\n)"
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z Sarnik node error: Sarnik API error \(500\): x\n)");
  EXPECT_TRUE(std::regex_match(log, shape)) << log;
  EXPECT_EQ(fileMode(path), 0600u);
  EXPECT_EQ(fileMode(dir.join("state/sarnik")), 0700u);
}

TEST_F(RunLogTest, RotatesPastOneMebibyteKeepingOneOldFile) {
  const std::string path = dir.join("node.log");
  dir.writeFile("node.log.1", "oldest\n", 0600);
  // A line with its 25-byte time stamp that just fits, then one that does not.
  const size_t stamp = std::string("2026-12-17T14:03:27.123Z ").size();
  const std::string line(maxRunLogBytes - 100 - stamp - 1, 'a');
  dir.writeFile("node.log", std::string(100, 'x'), 0600);
  startRunLog(path);
  say(standardOutput, {line});
  EXPECT_EQ(readFile(path).size(), maxRunLogBytes);
  EXPECT_EQ(readFile(path + ".1"), "oldest\n");
  say(standardOutput, {"next"});
  EXPECT_EQ(readFile(path + ".1").size(), maxRunLogBytes);
  EXPECT_TRUE(readFile(path).ends_with("Z next\n")) << readFile(path);
  EXPECT_EQ(readFile(path).size(), stamp + 5);
}

TEST_F(RunLogTest, AnUnusableLogCostsOneLineOnStandardError) {
  // A link at the log's name is not followed, and the run prints on.
  const std::string target = dir.writeFile("elsewhere", "", 0600);
  ASSERT_EQ(::symlink(target.c_str(), dir.join("node.log").c_str()), 0);
  const std::string errors = dir.join("stderr");
  {
    stderrToFile capture(errors);
    startRunLog(dir.join("node.log"));
    say(standardError, {"first"});
    say(standardError, {"second"});
  }
  const std::string printed = readFile(errors);
  EXPECT_TRUE(std::regex_match(printed, std::regex("first\nLog not written: open .*/node.log: .*\nsecond\n"))) << printed;
  EXPECT_EQ(readFile(target), "");
}

}  // namespace
}  // namespace sarnik
