// Update manifests as the server might send them: decoding never crashes, a decoded manifest
// survives a round trip, the file-name rule never lets a directory part through, and the
// signature check and its base64 decoding take any member without harm.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

#include "apps/worker-node/update/update.h"
#include "platform/json/json.h"
#include "platform/text/base64.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The public half of tests/fixtures/release-keys/test-a.pem, whose signed manifest is a seed.
const std::vector<std::string_view> keys{"vjREebSTVu58uF961BPd1JZJvklcaim9F21klysEEAI="};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (std::optional<std::string> bytes = sarnik::text::base64Decode(in)) {
    const size_t padding = in.ends_with("==") ? 2 : in.ends_with("=") ? 1 : 0;
    check(bytes->size() == in.size() / 4 * 3 - padding);
  }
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

    const std::string statement = sarnik::releaseStatement(m.Version, target.File, target.SHA256);
    check(statement.starts_with("sarnik-node release\nversion ") && statement.back() == '\n');
    // Only a quoted 88-character base64 text can hold a 64-byte signature.
    if (sarnik::releaseSignatureValid(m.Version, target, keys)) check(target.Signature.Text.size() == 90);
  }


  const std::string again = sarnik::json::encode(m);
  sarnik::updateManifest back;
  check(!sarnik::json::decode(again, back));
  check(sarnik::json::encode(back) == again);
  check(back.Version == m.Version && back.Targets.size() == m.Targets.size());
  return 0;
}
