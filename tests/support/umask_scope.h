#pragma once
// The process umask set for one scope, the old one put back at its end.
//
//   sarnik::support::testing::umaskScope mask(077);

#include <sys/stat.h>

namespace sarnik::support::testing {

class umaskScope {
 public:
  explicit umaskScope(mode_t m) : old_(::umask(m)) {}
  ~umaskScope() { ::umask(old_); }
  umaskScope(const umaskScope&) = delete;
  umaskScope& operator=(const umaskScope&) = delete;

 private:
  mode_t old_;
};

}  // namespace sarnik::support::testing
