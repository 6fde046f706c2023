// Release signatures: the statement a signature covers and its check against the pinned keys.
#include "apps/worker-node/update/update.h"
#include "platform/json/json.h"
#include "platform/signature/signature.h"
#include "platform/text/base64.h"
#include "platform/text/text.h"

namespace sarnik {

std::string releaseStatement(std::string_view version, std::string_view file, std::string_view sha256) {
  std::string out = "sarnik-node release\nversion ";
  out += version;
  out += "\nplatform ";
  out += updatePlatformKey;
  out += "\nfile ";
  out += file;
  out += "\nsha256 ";
  out += text::asciiLower(sha256);
  out += '\n';
  return out;
}

bool releaseSignatureValid(std::string_view version, const updateTarget& target,
                           const std::vector<std::string_view>& keys) {
  // The member is read as JSON text like every other string: base64 needs no escapes, but a
  // signer's writer may still put "/" as "\/" or any character as a \u escape.
  std::string text;
  if (json::decode(target.Signature.Text, text)) return false;
  const std::optional<std::string> sig = text::base64Decode(text);
  if (!sig) return false;
  const std::string statement = releaseStatement(version, target.File, target.SHA256);
  for (std::string_view keyText : keys) {
    const std::optional<std::string> key = text::base64Decode(keyText);
    if (key && signature::verifyEd25519(*key, statement, *sig)) return true;
  }
  return false;
}

}  // namespace sarnik
