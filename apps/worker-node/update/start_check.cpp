// The start check: a release must run and name its version before it takes the executable's place.
#include <cstdlib>

#include "apps/worker-node/update/update.h"
#include "platform/process/process.h"
#include "platform/text/text.h"

namespace sarnik {

Error checkReleaseStarts(const std::string& updatePath, std::string_view manifestVersion,
                         std::chrono::milliseconds limit) {
  process::options opt;
  opt.Capture = process::capture::stdoutOnly;
  opt.TimeLimit = limit;
  // A release is not trusted yet: nothing it starts may outlive the check, be it a child left
  // running after it printed its version or a daemon that went on to replace the update file.
  opt.Contain = true;
  opt.MaxOutputBytes = startCheckOutput;
  // Nothing of the node's environment (a proxy's credentials, the operator's variables) reaches a
  // program that is not trusted yet; PATH lets a release that is a script find its tools.
  opt.Environment.emplace();
  if (const char* path = std::getenv("PATH"); path != nullptr) opt.Environment->push_back(std::string("PATH=") + path);

  Result<process::processOutput> out = process::run(updatePath, {"-version"}, opt);
  if (!out) {
    if (const auto* exit = out.error().find<process::exitError>(); exit != nullptr && exit->TimedOut) {
      const auto ms = limit.count();
      return Error::withCause("update does not start: still running after " +
                                  (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms"),
                              out.error());
    }
    return Error::wrap("update does not start", out.error());
  }
  const std::string printed(text::trimSpace(out->Output));
  if (printed.empty()) return Error::make("update does not start: it printed no version");
  // Not lower, rather than equal: the manifest may name it "v1.10.0" or "1.10"; what matters is
  // that the next run does not find the same release newer than itself again.
  if (versionGreater(manifestVersion, printed)) {
    return Error::make("update reports version " + printed + ", lower than " + std::string(manifestVersion),
                       "update reports version " + text::printable(printed) + ", lower than " +
                           text::printable(manifestVersion));
  }
  return {};
}

}  // namespace sarnik
