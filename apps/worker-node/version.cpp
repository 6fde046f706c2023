/*
 * Keeps the node's version in a function-local string that setVersionString overwrites, while
 * builtInVersion holds its own unchanging copy of SARNIK_VERSION.
 */
#include "apps/worker-node/version.h"

namespace sarnik {
namespace {
std::string& current() {
  static std::string v = SARNIK_VERSION;
  return v;
}
}  // namespace

const std::string& versionString() { return current(); }

const std::string& builtInVersion() {
  static const std::string v = SARNIK_VERSION;
  return v;
}

void setVersionString(std::string v) { current() = std::move(v); }

}  // namespace sarnik
