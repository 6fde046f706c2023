#pragma once
// CPU-time clocks for the benchmarks, and the best of several runs by one of them.
//
//   const double seconds = bestOf(15, [&] { convert(); });                // this thread
//   const double jq = bestOf(3, [&] { std::system(cmd); }, childSeconds);  // waited-for children
//   const auto [a, b] = bestOfEach<2>(30, {[&] { first(); }, [&] { second(); }});

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <functional>

namespace bench {

// CPU time of this thread, in seconds: the figures stay those of one core even when other work
// shares the machine.
inline double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// CPU time (user and system) of a resource usage record, in seconds.
inline double cpuSeconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU time of the children waited for so far, and of this process, in seconds.
inline double childSeconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return cpuSeconds(u);
}
inline double processSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return cpuSeconds(u);
}

// Best time of several runs of f, in seconds, by the given clock.
inline double bestOf(int runs, const std::function<void()>& f, double (*clock)() = threadSeconds) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const double t0 = clock();
    f();
    best = std::min(best, clock() - t0);
  }
  return best;
}

// Best times of several functions run in turns, so that each meets the same conditions (page
// faults in a virtual machine cost more at some moments than at others).
template <size_t N>
std::array<double, N> bestOfEach(int rounds, const std::array<std::function<void()>, N>& fs) {
  std::array<double, N> best;
  best.fill(1e300);
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < N; ++i) {
      const double t0 = threadSeconds();
      fs[i]();
      best[i] = std::min(best[i], threadSeconds() - t0);
    }
  }
  return best;
}

}  // namespace bench
