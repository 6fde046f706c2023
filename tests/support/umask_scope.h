#pragma once
// The process umask set for one scope, the old one put back at its end.
//
//   testing_support::umaskScope mask(077);

#include <sys/stat.h>

namespace testing_support {

class umaskScope {
 public:
  explicit umaskScope(mode_t m) : old_(::umask(m)) {}
  ~umaskScope() { ::umask(old_); }
  umaskScope(const umaskScope&) = delete;
  umaskScope& operator=(const umaskScope&) = delete;

 private:
  mode_t old_;
};

}  // namespace testing_support
