// Test driver: runs the autostart step alone and reports it the way the node's run frame does,
// so that tests can exercise it with a chosen HOME, PATH, umask and file-size limit.
#include <cstdio>
#include <string>

#include "apps/worker-node/autostart/autostart.h"

int main() {
  if (sarnik::Error err = sarnik::ensureAutostart()) {
    std::string line = "Automatic startup setup skipped: " + err.text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  std::fputs("Automatic startup enabled\n", stdout);
  return 0;
}
