#include "tests/node_support/run_node.h"

#include <elf.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>

namespace sarnik::support::testing {

const char* const builtVersion = SARNIK_BUILT_VERSION;

std::string nodeBinary() {
  const char* p = std::getenv("SARNIK_NODE_BINARY");
  return p != nullptr && *p != '\0' ? p : SARNIK_BUILT_NODE;
}

bool isDynamicExecutable(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Elf64_Ehdr header{};
  if (!in.read(reinterpret_cast<char*>(&header), sizeof header)) return false;
  // Each program header starts with its 32-bit type.
  for (int i = 0; i < header.e_phnum; i++) {
    uint32_t type = 0;
    in.seekg(static_cast<std::streamoff>(header.e_phoff + static_cast<uint64_t>(i) * header.e_phentsize));
    if (!in.read(reinterpret_cast<char*>(&type), sizeof type)) return false;
    if (type == PT_INTERP) return true;
  }
  return false;
}

runResult runNode(const std::vector<std::string>& args, std::map<std::string, std::string> env,
                  const std::string& workDir) {
  if (!env.count("PATH")) env["PATH"] = "/nonexistent-sarnik-test-path";
  return runProgram(nodeBinary(), args, env, "", workDir);
}

}  // namespace sarnik::support::testing
