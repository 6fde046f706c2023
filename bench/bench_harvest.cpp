// Scheduled runs of the built node that harvest 8 MiB OpenAlex pages, with one slot and with
// eight, against stand-ins written in C++ (the Sarnik server, the source behind its own host
// name over TLS, and an HTTPS proxy) that cost little CPU next to the node. On a small machine
// the dev server's Python would set the eight-slot run's pace; here the node does. Beside the
// runs, in the same process: curl downloading the same pages through the same proxy, one and
// eight at once, which is the transfer alone with nothing decoded or uploaded.
//
//   bench_harvest [path/to/sarnik-node] [repetitions] [fixture directory]

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/worker-node/collection/testing/source_server.h"
#include "apps/worker-node/collection/testing/task_claims.h"
#include "apps/worker-node/server/testing/fake_server.h"
#include "bench/support/fixtures.h"
#include "apps/worker-node/collection/testing/openalex_page.h"
#include "bench/support/timing.h"
#include "platform/http/testing/gzip.h"
#include "platform/http/testing/loopback.h"
#include "tests/support/run_program.h"

extern char** environ;

namespace {

using sarnik::collection::testing::openAlexPage;
using sarnik::collection::testing::queueTask;
using sarnik::collection::testing::sourceServer;
using sarnik::server::testing::configKey;
using sarnik::server::testing::fakeServer;
using sarnik::support::testing::execArguments;
namespace loopback = sarnik::http::testing;

// Wall time, CPU time (user and system) and peak RSS of what was run, and the CPU time this
// process (the stand-ins) spent meanwhile.
struct sample {
  double Wall = 0;
  double CPU = 0;
  long PeakKiB = 0;
  double StandIns = 0;
};

// Starts each command at once and waits for all; the CPU time is summed, the RSS is the largest.
sample runTogether(const std::vector<std::vector<std::string>>& commands, const std::map<std::string, std::string>& env) {
  // The node gets this process's environment with env laid over it.
  std::map<std::string, std::string> fullEnv;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    const size_t eq = entry.find('=');
    fullEnv.emplace(entry.substr(0, eq), eq == std::string_view::npos ? "" : entry.substr(eq + 1));
  }
  for (const auto& [k, v] : env) fullEnv[k] = v;

  // GNU time reports each command's peak RSS: a child spawned from this process would report
  // this process's own (Linux keeps the highest RSS across exec), and this one holds the pages.
  char rssDir[] = "/tmp/bench_harvest_rss.XXXXXX";
  if (mkdtemp(rssDir) == nullptr) std::abort();
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  sample s;
  const double ownBefore = bench::processSeconds();
  const auto start = std::chrono::steady_clock::now();
  std::vector<pid_t> pids;
  for (size_t i = 0; i < commands.size(); ++i) {
    std::vector<std::string> args = {"-f", "%M", "-o", std::string(rssDir) + "/" + std::to_string(i)};
    args.insert(args.end(), commands[i].begin(), commands[i].end());
    execArguments exec("/usr/bin/time", args, fullEnv);
    pid_t pid = 0;
    if (posix_spawn(&pid, "/usr/bin/time", &quiet, nullptr, exec.argv(), exec.envp()) != 0) {
      std::fprintf(stderr, "bench_harvest: cannot start /usr/bin/time (GNU time is needed)\n");
      std::exit(1);
    }
    pids.push_back(pid);
  }
  for (size_t i = 0; i < pids.size(); ++i) {
    int status = 0;
    rusage u{};  // of GNU time and the command it waited for
    if (wait4(pids[i], &status, 0, &u) != pids[i] || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "bench_harvest: %s failed\n", commands[i].front().c_str());
      std::exit(1);
    }
    s.CPU += bench::cpuSeconds(u);
    long kib = 0;
    std::ifstream(std::string(rssDir) + "/" + std::to_string(i)) >> kib;
    s.PeakKiB = std::max(s.PeakKiB, kib);
  }
  s.Wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  s.StandIns = bench::processSeconds() - ownBefore;
  posix_spawn_file_actions_destroy(&quiet);
  std::error_code ec;
  std::filesystem::remove_all(rssDir, ec);
  return s;
}

// Median wall and CPU time, highest peak RSS.
sample summarise(std::vector<sample> runs) {
  auto median = [&runs](double sample::*field) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(r.*field);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  sample out{median(&sample::Wall), median(&sample::CPU), 0, median(&sample::StandIns)};
  for (const auto& r : runs) out.PeakKiB = std::max(out.PeakKiB, r.PeakKiB);
  return out;
}

class setup {
 public:
  setup(std::string node, const std::string& page) : node_(std::move(node)) {
    char dir[] = "/tmp/bench_harvest.XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    dir_ = dir;
    cert_ = loopback::makeCertificate(dir_);
    sources_.emplace(cert_);
    // Compressed once, as a source's cache would hold it; the node asks for gzip as it always does.
    sources_->answer("/works", {{.Body = loopback::gzipped(page, 6), .Gzipped = true}}, "api.openalex.org");
    sources_->start();
    proxy_.emplace(sources_->port());
  }
  ~setup() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // One scheduled run with `slots` slots and as many tasks (none: every claim finds no task).
  // Heartbeat and inventory are not due, so the run harvests and nothing else.
  sample nodeRun(int slots, int tasks) {
    fakeServer server;
    server.serveHarvest();
    server.answer(configKey, 200,
                  R"({"uploads_enabled":true,"collection_parallelism":)" + std::to_string(slots) +
                      R"(,"heartbeat_interval_minutes":1440,"inventory_interval_minutes":1440})");
    for (int i = 0; i < tasks; ++i) {
      queueTask(server, {.Available = true, .TaskID = "t" + std::to_string(i), .Source = "openalex",
                        .TaskLabel = "", .Query = "", .Cursor = "*", .PerPage = 200});
    }
    const std::string cred = dir_ + "/node.json";
    const std::string now = std::to_string(std::time(nullptr));
    std::ofstream(cred) << "{\n  \"server\": \"" << server.url()
                        << "\",\n  \"node_id\": \"bench\",\n  \"token\": \"tok\",\n  \"node_label\": \"bench\",\n"
                        << "  \"inventory_interval_minutes\": 1440,\n  \"heartbeat_interval_minutes\": 1440,\n"
                        << "  \"last_inventory_at\": " << now << ",\n  \"last_heartbeat_at\": " << now << "\n}\n";
    const sample s = runTogether({{node_, "-server", server.url(), "-credential-file", cred, "-no-update",
                                   "-scheduled-run"}},
                                 {{"HOME", dir_}, {"HTTPS_PROXY", proxy_->url()}, {"SSL_CERT_FILE", cert_.CertFile},
                                  {"INVOCATION_ID", "0123456789abcdef0123456789abcdef"}});
    if (static_cast<int>(server.requestsTo("POST /api/backend/worker-nodes/collection/t*").size()) != tasks) {
      std::fprintf(stderr, "bench_harvest: expected %d page uploads\n", tasks);
      std::exit(1);
    }
    return s;
  }

  // curl fetching the page through the proxy, n at once.
  sample curlFetches(int n) {
    const std::vector<std::string> cmd = {"curl", "-sf", "--compressed", "-o", "/dev/null", "--proxy", proxy_->url(), "--cacert",
                                          cert_.CertFile, "https://api.openalex.org/works?cursor=*"};
    return runTogether(std::vector<std::vector<std::string>>(static_cast<size_t>(n), cmd), {});
  }

 private:
  std::string node_;
  std::string dir_;
  loopback::certificate cert_;
  std::optional<sourceServer> sources_;
  std::optional<loopback::forwardProxy> proxy_;
};

void row(const char* name, const sample& s) {
  std::printf("%-44s%9.1f ms%8.0f ms%9.1f MiB%10.0f ms\n", name, s.Wall * 1e3, s.CPU * 1e3,
              static_cast<double>(s.PeakKiB) / 1024, s.StandIns * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  // The stand-ins keep their large buffers as the node does, so that they cost it little.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 128 << 20);
  const std::string node = argc > 1 ? argv[1] : SARNIK_BUILD_DIR "/sarnik-node";
  const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::filesystem::path fixtures = argc > 3 ? std::filesystem::path(argv[3]) : bench::realFixtures(1, argv);
  size_t records = 0;
  const std::optional<std::string> page = openAlexPage(fixtures / "openalex", records);
  if (!page) {
    std::fprintf(stderr, "bench_harvest: no OpenAlex answers under %s\n", fixtures.c_str());
    return 1;
  }
  const double pageMiB = static_cast<double>(page->size()) / (1 << 20);
  std::printf("page: %zu bytes, %zu real OpenAlex records; node %s; %d repetitions, median times, "
              "highest peak RSS\n\n", page->size(), records, node.c_str(), reps);

  setup s(node, *page);
  const auto repeat = [reps](auto f) {
    std::vector<sample> runs;
    for (int i = 0; i < reps; ++i) runs.push_back(f());
    return summarise(runs);
  };
  const sample idle = repeat([&] { return s.nodeRun(8, 0); });
  const sample one = repeat([&] { return s.nodeRun(1, 1); });
  const sample eight = repeat([&] { return s.nodeRun(8, 8); });
  const sample curlOne = repeat([&] { return s.curlFetches(1); });
  const sample curlEight = repeat([&] { return s.curlFetches(8); });

  std::printf("%-44s%12s%11s%13s%13s\n", "", "wall", "CPU", "peak RSS", "stand-ins");
  row("sarnik-node idle run, 8 slots: no task", idle);
  row("sarnik-node, 1 slot, one 8 MiB page", one);
  row("sarnik-node, 8 slots, eight 8 MiB pages", eight);
  row("curl, one download of the page", curlOne);
  row("curl, eight downloads at once (summed CPU)", curlEight);
  const double above = static_cast<double>(eight.PeakKiB - idle.PeakKiB) / 1024 / 8;
  std::printf("\n8 slots / 1 slot, wall:            %5.2fx   (8 pages in the time of %.1f)\n", eight.Wall / one.Wall,
              eight.Wall / one.Wall);
  // The cores are shared by the node and the stand-ins: their CPU time over the cores is the
  // least wall time the eight pages can take on this machine.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const double floor = (eight.CPU + eight.StandIns) / cores;
  std::printf("8 slots, wall / CPU floor:         %5.2fx   (floor %.0f ms: node %.0f ms + stand-ins %.0f ms of CPU "
              "over %u cores)\n", eight.Wall / floor, floor * 1e3, eight.CPU * 1e3, eight.StandIns * 1e3, cores);
  std::printf("8 slots / 8 curl downloads, wall:  %5.2fx   (the node also decodes, compacts and uploads)\n",
              eight.Wall / curlEight.Wall);
  std::printf("peak RSS above the idle run:       %5.1f MiB per slot = %.2fx the page   (target: at most 3x)\n",
              above, above / pageMiB);
  return 0;
}
