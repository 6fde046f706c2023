// The manifest's rules for a release: its file name and its digest.
#include "apps/worker-node/update/update.h"
#include "platform/digest/digest.h"
#include "platform/text/text.h"

namespace sarnik {
namespace {

// What remains after trailing "/" are removed and everything up to the last "/" is cut; "/"
// for a name made only of "/".
std::string_view lastPathElement(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (name.empty()) return "/";
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

}  // namespace

bool validUpdateFileName(std::string_view name) { return !name.empty() && name == lastPathElement(name); }

bool digestMatches(std::string_view data, std::string_view expected) {
  // Letter case aside, character for character: besides the digits themselves only A to F fold
  // to hexadecimal digits, so blanks, a "sha256:" prefix or a different length all fail.
  return text::equalsSimpleFold(digest::sha256Hex(data), expected);
}

}  // namespace sarnik
