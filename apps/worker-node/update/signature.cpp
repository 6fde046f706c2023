// Release signatures: the statement a signature covers and its check against the pinned keys.
#include "apps/worker-node/update/update.h"
#include "platform/signature/signature.h"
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
  // Base64 needs no escapes, so the member's text is the signature between two quotes exactly.
  std::string_view text = target.Signature.Text;
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
  const std::optional<std::string> sig = signature::decodeBase64(text.substr(1, text.size() - 2));
  if (!sig) return false;
  const std::string statement = releaseStatement(version, target.File, target.SHA256);
  for (std::string_view keyText : keys) {
    const std::optional<std::string> key = signature::decodeBase64(keyText);
    if (key && signature::verifyEd25519(*key, statement, *sig)) return true;
  }
  return false;
}

}  // namespace sarnik
