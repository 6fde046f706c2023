#pragma once
// Sets (a value) or unsets (nullopt) environment variables for one test and restores the
// previous values on destruction. `changed` runs after each change, for code that caches what
// it read from the environment.
//
//   sarnik::support::testing::envGuard path("PATH", dir.path());
//   sarnik::support::testing::envGuard env({{"HOME", "/h"}, {"XDG_CONFIG_HOME", std::nullopt}});

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace sarnik::support::testing {

class envGuard {
 public:
  explicit envGuard(std::map<std::string, std::optional<std::string>> vars, std::function<void()> changed = {});
  envGuard(const std::string& name, std::optional<std::string> value);
  ~envGuard();
  envGuard(const envGuard&) = delete;
  envGuard& operator=(const envGuard&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
  std::function<void()> changed_;
};

}  // namespace sarnik::support::testing
