#include "tests/node_support/run_node.h"

#include <cstdlib>

namespace testing_support {

std::string nodeBinary() {
  const char* p = std::getenv("SARNIK_NODE_BINARY");
  return p != nullptr && *p != '\0' ? p : SARNIK_BUILT_NODE;
}

runResult runNode(const std::vector<std::string>& args, std::map<std::string, std::string> env,
                  const std::string& workDir) {
  if (!env.count("PATH")) env["PATH"] = "/nonexistent-sarnik-test-path";
  return runProgram(nodeBinary(), args, env, "", workDir);
}

}  // namespace testing_support
