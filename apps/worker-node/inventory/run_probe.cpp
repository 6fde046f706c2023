#include <chrono>

#include "apps/worker-node/inventory/inventory.h"
#include "platform/process/process.h"
#include "platform/text/text.h"

namespace sarnik {

std::string runProbe(std::string_view name, const std::vector<std::string>& args, std::chrono::milliseconds timeLimit) {
  process::options opt;
  opt.Capture = process::capture::combined;
  opt.TimeLimit = timeLimit;
  opt.MaxOutputBytes = probeOutputLimitBytes;
  Result<process::processOutput> out = process::run(name, args, opt);
  if (!out) return {};
  return std::string(text::trimSpace(out->Output));
}

}  // namespace sarnik
