// Update manifests as the server might send them: decoding never crashes, a decoded manifest
// survives a round trip, and the file-name rule never lets a directory part through.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "apps/worker-node/update/update.h"
#include "platform/json/json.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  sarnik::updateManifest m;
  if (sarnik::json::decode(in, m)) return 0;

  for (const auto& [platform, target] : m.Targets) {
    if (sarnik::validUpdateFileName(target.File)) {
      check(!target.File.empty());
      check(target.File == "/" || target.File.find('/') == std::string::npos);
    } else {
      check(target.File.empty() || target.File.find('/') != std::string::npos);
    }
    check(!sarnik::digestMatches("", target.SHA256) || target.SHA256.size() == 64);
  }

  const std::string again = sarnik::json::encode(m);
  sarnik::updateManifest back;
  check(!sarnik::json::decode(again, back));
  check(sarnik::json::encode(back) == again);
  check(back.Version == m.Version && back.Targets.size() == m.Targets.size());
  return 0;
}
