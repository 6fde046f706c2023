#include "tests/support/env_guard.h"

#include <cstdlib>
#include <utility>

namespace sarnik::support::testing {

namespace {
void setOrUnset(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}
}  // namespace

envGuard::envGuard(std::map<std::string, std::optional<std::string>> vars, std::function<void()> changed)
    : changed_(std::move(changed)) {
  for (const auto& [name, value] : vars) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    setOrUnset(name, value);
  }
  if (changed_) changed_();
}

envGuard::envGuard(const std::string& name, std::optional<std::string> value)
    : envGuard(std::map<std::string, std::optional<std::string>>{{name, std::move(value)}}) {}

envGuard::~envGuard() {
  for (const auto& [name, value] : saved_) setOrUnset(name, value);
  if (changed_) changed_();
}

}  // namespace sarnik::support::testing
