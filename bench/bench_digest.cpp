// SHA-256 of a 64 MiB release held in memory, as the update check verifies it, beside
// sha256sum reading the same bytes from a file in the same run.
//
//   bench_digest [rounds]   (default 5)

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/digest/digest.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Turns a steady_clock span into floating seconds, so that samples can be sorted and divided.
double seconds(clock_type::duration d) { return std::chrono::duration<double>(d).count(); }

// Takes the vector by value, so sorting leaves the caller's copy untouched. The index size/2 picks
// the middle value of an odd count and the upper middle of an even one: sorted [1,2,3,4] gives 3.
// It needs at least one sample, which main ensures.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void report(const char* name, const std::vector<double>& walls, size_t bytes) {
  const double m = median(walls);
  // Throughput is bytes over 1<<20, giving MiB, then over the median seconds: 64 MiB in 0.2 s
  // prints 320 MiB/s.
  std::printf("%-38s median %8.1f ms   %7.0f MiB/s\n", name, m * 1000, static_cast<double>(bytes) / (1 << 20) / m);
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for a non-number, and that is raised to 1, so median always has a sample.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // 64 << 20 is 67,108,864 bytes, a multiple of 8, so the fill loop writes every byte.
  constexpr size_t size = size_t{64} << 20;
  std::string release(size, '\0');
  // The fixed seed gives the same release bytes, and so the same digest, in every run.
  std::mt19937_64 rng(42);
  for (size_t i = 0; i + 8 <= size; i += 8) {
    const uint64_t r = rng();
    // Copies the raw 8 bytes of each 64-bit draw, in the host's byte order.
    std::copy_n(reinterpret_cast<const char*>(&r), 8, release.data() + i);
  }

  const char* tmp = std::getenv("TMPDIR");
  // The pid in the name keeps runs that happen at the same time apart. An empty TMPDIR counts as
  // unset.
  const std::string file = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/bench-digest-" +
                           std::to_string(::getpid()) + ".bin";
  {
    // The stream closes at the end of this scope, so every byte is on disk before sha256sum reads
    // the file.
    std::ofstream out(file, std::ios::binary);
    out.write(release.data(), static_cast<std::streamsize>(release.size()));
  }
  // Computed once, outside the timing, as the value every round is checked against.
  const std::string expected = sarnik::digest::sha256Hex(release);

  std::vector<double> ours, tool;
  for (int r = 0; r < rounds; ++r) {
    auto start = clock_type::now();
    // Only the hashing of memory is timed.
    const std::string hex = sarnik::digest::sha256Hex(release);
    ours.push_back(seconds(clock_type::now() - start));
    if (hex != expected) {
      std::fprintf(stderr, "digest changed between rounds\n");
      return 1;
    }

    // sha256sum reads the file (in the page cache after the first round) and prints its digest.
    start = clock_type::now();
    // Single quotes keep spaces in the path intact for the shell. The timed span includes starting
    // the process.
    const std::string cmd = "sha256sum '" + file + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    char line[256] = "";
    // sha256sum prints the hex digest first, so the first 64 characters of its line are compared
    // with expected.
    const bool got = p != nullptr && std::fgets(line, sizeof line, p) != nullptr;
    // The child is reaped before the time is taken. A nonzero status counts as a failure.
    const int status = p != nullptr ? ::pclose(p) : -1;
    tool.push_back(seconds(clock_type::now() - start));
    if (!got || status != 0 || std::string(line).substr(0, 64) != expected) {
      std::fprintf(stderr, "sha256sum failed or disagrees: %s\n", line);
      ::unlink(file.c_str());
      return 1;
    }
  }
  ::unlink(file.c_str());

  // Only the first 16 hex characters are printed, to identify the digest.
  std::printf("SHA-256 of a 64 MiB release, %d rounds each (digest %s...)\n", rounds, expected.substr(0, 16).c_str());
  report("sarnik digest::sha256Hex, in memory", ours, size);
  report("sha256sum, file in the page cache", tool, size);
  return 0;
}
