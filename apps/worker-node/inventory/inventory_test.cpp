#include "apps/worker-node/inventory/inventory.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "apps/worker-node/version.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"

namespace sarnik {
namespace {

constexpr uint64_t maxU64 = std::numeric_limits<uint64_t>::max();

// Single-quoted for sh, so fixture output passes through the script byte for byte.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Puts an empty temporary directory alone on PATH and fills it with fake programs that print
// fixed text (standard output) and exit with a fixed status.
class ProbeTest : public ::testing::Test {
 protected:
  void fakeProgram(const std::string& name, const std::string& output, int status = 0) {
    bin_.writeScript(name, "#!/bin/sh\nprintf '%s' " + shellQuote(output) + "\nexit " + std::to_string(status) + "\n");
  }
  void fakeScript(const std::string& name, const std::string& body) { bin_.writeScript(name, "#!/bin/sh\n" + body); }

  support::testing::tempDir bin_;
  support::testing::envGuard path_{"PATH", bin_.path()};
};

const std::string& textOf(const json::object& o, const std::string& key) { return std::get<std::string>(o.at(key).V); }
uint64_t u64Of(const json::object& o, const std::string& key) { return std::get<uint64_t>(o.at(key).V); }

using disk = std::tuple<std::string, uint64_t, uint64_t>;  // mount, total_bytes, free_bytes

std::vector<disk> disks(const std::vector<json::object>& entries) {
  std::vector<disk> out;
  for (const json::object& e : entries) {
    EXPECT_EQ(e.size(), 3u);
    out.emplace_back(textOf(e, "mount"), u64Of(e, "total_bytes"), u64Of(e, "free_bytes"));
  }
  return out;
}

const std::string dfHeader = "Filesystem     1024-blocks      Used Available Capacity Mounted on\n";

TEST_F(ProbeTest, StorageReadsDfListing) {
  struct row {
    const char* name;
    std::string output;
    int status;
    std::vector<disk> want;
  };
  const std::vector<row> rows = {
      {"header only", dfHeader, 0, {}},
      {"first line skipped even when usable",
       "/dev/sda1 100 50 40 50% /\n/dev/sdb1 200 10 190 5% /data\n", 0, {{"/data", 200 * 1024, 190 * 1024}}},
      {"available column, not total minus used", dfHeader + "/dev/sda1 1000 900 7 99% /\n", 0, {{"/", 1024000, 7168}}},
      {"five fields skipped", dfHeader + "/dev/sda1 100 50 40 /\n", 0, {}},
      {"dash and signed figures skipped",
       dfHeader + "proc - - - - /proc\nx +100 1 2 1% /a\ny 100 1 -2 1% /b\nz 100 1 2 1% /c\n", 0,
       {{"/c", 102400, 2048}}},
      {"blank and white-space-only lines skipped", dfHeader + "\n \t \n/dev/a 1 0 1 0% /m\n", 0, {{"/m", 1024, 1024}}},
      {"mount with blanks keeps its last part", dfHeader + "/dev/sdc1 100 1 99 1% /media/my disk\n", 0,
       {{"disk", 102400, 101376}}},
      {"unicode white space separates fields", dfHeader + "/dev/a\xc2\xa0" "8\xe2\x80\x83" "1 4 1%\t/u\n", 0,
       {{"/u", 8192, 4096}}},
      {"shift wraps, beyond 64 bits skipped",
       dfHeader + "a 18446744073709551615 0 1 0% /big\nb 18446744073709551616 0 1 0% /huge\n", 0,
       {{"/big", maxU64 << 10, 1024}}},
      {"duplicates kept in order", dfHeader + "a 2 0 1 0% /x\nb 3 0 1 0% /x\n", 0,
       {{"/x", 2048, 1024}, {"/x", 3072, 1024}}},
      {"non-zero exit discards usable lines", dfHeader + "/dev/sda1 100 50 40 50% /\n", 1, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fakeProgram("df", r.output, r.status);
    EXPECT_EQ(disks(storageInventory()), r.want);
  }
}

TEST_F(ProbeTest, StorageWithoutDfIsEmpty) { EXPECT_TRUE(storageInventory().empty()); }

TEST_F(ProbeTest, StorageStopsAt128Entries) {
  std::string out = dfHeader;
  for (int i = 0; i < 200; ++i) out += "/dev/d" + std::to_string(i) + " 10 1 9 10% /m" + std::to_string(i) + "\n";
  fakeProgram("df", out);
  std::vector<disk> got = disks(storageInventory());
  ASSERT_EQ(got.size(), 128u);
  EXPECT_EQ(std::get<0>(got.front()), "/m0");
  EXPECT_EQ(std::get<0>(got.back()), "/m127");
}

TEST_F(ProbeTest, StoragePassesPosixKilobyteFlag) {
  // Prints a usable line only when called exactly as "df -Pk".
  fakeScript("df", "[ $# -eq 1 ] && [ \"$1\" = -Pk ] && printf 'h\\na 1 0 1 0%% /ok\\n'\n");
  EXPECT_EQ(disks(storageInventory()), (std::vector<disk>{{"/ok", 1024, 1024}}));
}

TEST_F(ProbeTest, GPUReadsCSVFromNvidiaSMI) {
  using gpu = std::pair<std::string, uint64_t>;
  struct row {
    const char* name;
    std::string output;
    int status;
    std::vector<gpu> want;
  };
  const std::vector<row> rows = {
      {"two GPUs in order", "NVIDIA A100-SXM4-40GB, 40960\nTesla T4, 15360\n", 0,
       {{"NVIDIA A100-SXM4-40GB", 40960ull << 20}, {"Tesla T4", 15360ull << 20}}},
      {"placeholder memory reads 0", "  Quadro P400 ,  [N/A]\n", 0, {{"Quadro P400", 0}}},
      {"comma in name drops the line", "Card, rev 2, 2048\nOther, 1024\n", 0, {{"Other", 1024ull << 20}}},
      {"lines without a comma skipped", "No devices were found\n\nA,1\n", 0, {{"A", 1ull << 20}}},
      {"figure beyond 64 bits saturates then wraps", "Big, 99999999999999999999\n", 0, {{"Big", maxU64 << 20}}},
      {"failure discards everything", "A, 1024\n", 9, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fakeProgram("nvidia-smi", r.output, r.status);
    std::vector<gpu> got;
    for (const json::object& e : gpuInventory()) {
      EXPECT_EQ(e.size(), 2u);
      got.emplace_back(textOf(e, "name"), u64Of(e, "memory_bytes"));
    }
    EXPECT_EQ(got, r.want);
  }
}

TEST_F(ProbeTest, GPUPassesQueryArguments) {
  fakeScript("nvidia-smi",
             "[ $# -eq 2 ] && [ \"$1\" = --query-gpu=name,memory.total ] && "
             "[ \"$2\" = --format=csv,noheader,nounits ] && echo 'G, 2'\n");
  ASSERT_EQ(gpuInventory().size(), 1u);
}

TEST(TotalMemory, ReadsMemTotalLine) {
  struct row {
    const char* name;
    std::string content;
    uint64_t want;
  };
  const std::vector<row> rows = {
      {"line anywhere in the file", "MemFree: 5 kB\nMemTotal:       16303148 kB\nSwap: 1 kB\n", 16303148ull * 1024},
      {"without colon or in other case not taken", "MemTotal 5 kB\nmemtotal: 6 kB\nMemTotal: 7 kB\n", 7 * 1024},
      {"line with one field passed over", "MemTotal:\nMemTotal: 3\n", 3 * 1024},
      {"figure glued to the prefix is one field", "MemTotal:9 kB\n", 0},
      {"non-number ends the search with 0", "MemTotal: many kB\nMemTotal: 3 kB\n", 0},
      {"beyond 64 bits saturates then wraps", "MemTotal: 99999999999999999999 kB\n", maxU64 << 10},
      {"no MemTotal line", "MemFree: 5 kB\n", 0},
      {"empty file", "", 0},
  };
  support::testing::tempDir dir;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(totalMemoryFrom(dir.writeFile("meminfo", r.content)), r.want);
  }
  EXPECT_EQ(totalMemoryFrom(dir.join("missing")), 0u);
  EXPECT_GT(totalMemory(), 0u);  // this host's /proc/meminfo
}

TEST_F(ProbeTest, ToolVersionsTakeFirstLineOfSuccessfulOutput) {
  struct row {
    const char* name;
    std::string gitOut;
    int gitStatus;
    std::optional<std::string> want;
  };
  const std::vector<row> rows = {
      {"first line only", "\n  git version 2.39.2\nextra line\n", 0, "git version 2.39.2"},
      {"white space only adds no key", " \n\t\xc2\xa0\n", 0, std::nullopt},
      {"failure adds no key", "git version 2.39.2\n", 1, std::nullopt},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fakeProgram("git", r.gitOut, r.gitStatus);
    json::object tools = toolVersions();
    EXPECT_EQ(textOf(tools, "sarnik_node"), versionString());
    EXPECT_FALSE(tools.contains("docker"));
    if (r.want) EXPECT_EQ(textOf(tools, "git"), *r.want);
    else EXPECT_FALSE(tools.contains("git"));
  }
}

TEST_F(ProbeTest, ToolVersionsReportCurrentVersionString) {
  std::string before = versionString();
  setVersionString("dev");
  json::object tools = toolVersions();
  setVersionString(before);
  EXPECT_EQ(textOf(tools, "sarnik_node"), "dev");
  EXPECT_EQ(tools.size(), 1u);
}

TEST_F(ProbeTest, RunProbeCapturesCombinedOutputTrimmed) {
  fakeScript("both", "echo ' out1'; echo err >&2; echo 'out2 '\n");
  EXPECT_EQ(runProbe("both", {}), "out1\nerr\nout2");
  // Arguments arrive one by one; standard input is the null device, so read sees end of input.
  fakeScript("args", "printf '[%s]' \"$@\"; if read line; then echo got; else echo eof; fi\n");
  EXPECT_EQ(runProbe("args", {"a b", "", "c"}), "[a b][][c]eof");
  fakeScript("fails", "echo partial; exit 3\n");
  EXPECT_EQ(runProbe("fails", {}), "");
  fakeScript("killed", "echo partial; kill -9 $$\n");
  EXPECT_EQ(runProbe("killed", {}), "");
  EXPECT_EQ(runProbe("missing", {}), "");
  // Output up to the limit is taken; one byte more and the program counts as failed.
  fakeScript("at-limit", "/usr/bin/yes | /usr/bin/head -c " + std::to_string(probeOutputLimitBytes) + "\n");
  EXPECT_EQ(runProbe("at-limit", {}).size(), probeOutputLimitBytes - 1);  // the last line feed trimmed
  fakeScript("over-limit", "/usr/bin/yes | /usr/bin/head -c " + std::to_string(probeOutputLimitBytes + 1) + "\n");
  EXPECT_EQ(runProbe("over-limit", {}), "");
}

TEST_F(ProbeTest, RunProbeCutsOffHangingProgram) {
  fakeScript("hang", "echo started\nexec /bin/sleep 30\n");
  const auto limit = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(runProbe("hang", {}, limit), "");
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, limit);
  // Far below the 30 s the program would take, with room for a slow sanitizer build.
  EXPECT_LT(elapsed, limit + std::chrono::seconds(10));
}

// CPUs of this process's affinity mask, counted independently of the code under test.
int64_t affinityCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

std::string hostNameNow() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

TEST_F(ProbeTest, RecordOnHostWithoutPrograms) {
  inventory inv = collectInventory(" lab \"1\" ");
  std::string want = std::string("{\"schema_version\":1,\"node_label\":\" lab \\\"1\\\" \",\"hostname\":\"") +
                     hostNameNow() +
                     "\",\"platform\":{\"architecture\":\"amd64\",\"system\":\"linux\"},\"cpu\":{\"logical_cores\":" +
                     std::to_string(affinityCount()) + "},\"memory\":{\"total_bytes\":" +
                     std::to_string(totalMemory()) +
                     "},\"storage\":[],\"gpu\":[],\"tools\":{\"sarnik_node\":\"" + versionString() +
                     "\"},\"capabilities\":{\"native_binary\":true},\"network_probes\":[],\"privacy\":{"
                     "\"credentials_collected\":false,\"environment_variables_collected\":false,"
                     "\"ip_addresses_collected\":false,\"process_list_collected\":false}}";
  EXPECT_EQ(json::encode(inv), want);
}

TEST_F(ProbeTest, RecordWithEveryProbeAnswering) {
  fakeProgram("df", dfHeader + "/dev/sda1 10 1 4 10% /\n");
  fakeProgram("nvidia-smi", "T4, 2\n");
  fakeProgram("git", "git version 2.39.2\n");
  fakeProgram("docker", "Docker version 24.0.7, build afdd53b\n");
  std::string got = json::encode(collectInventory("n1"));
  const std::string middle =
      "\"storage\":[{\"free_bytes\":4096,\"mount\":\"/\",\"total_bytes\":10240}],"
      "\"gpu\":[{\"memory_bytes\":2097152,\"name\":\"T4\"}],"
      "\"tools\":{\"docker\":\"Docker version 24.0.7, build afdd53b\",\"git\":\"git version 2.39.2\","
      "\"sarnik_node\":\"" +
      versionString() + "\"},\"capabilities\"";
  EXPECT_NE(got.find(middle), std::string::npos) << got;
  EXPECT_TRUE(got.starts_with("{\"schema_version\":1,\"node_label\":\"n1\",")) << got;
}

TEST_F(ProbeTest, LogicalCoresFixedAtStartup) {
  int64_t atStart = affinityCount();
  EXPECT_EQ(logicalCores(), atStart);
  if (atStart < 2) GTEST_SKIP() << "needs at least two CPUs to narrow the mask";
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &saved)) {
      CPU_SET(c, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  int64_t during = std::get<int64_t>(collectInventory("x").CPU.at("logical_cores").V);
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(during, atStart);
}

}  // namespace
}  // namespace sarnik
