// The update check: manifest, file-name rule, download, digest, replacement, message.
#include <chrono>

#include "apps/worker-node/messages.h"
#include "apps/worker-node/server/api_request.h"
#include "apps/worker-node/server/endpoints.h"
#include "apps/worker-node/update/update.h"
#include "apps/worker-node/version.h"
#include "platform/digest/digest.h"

namespace sarnik {
namespace {

constexpr auto manifestLimit = std::chrono::seconds(30);

// What remains after trailing "/" are removed and everything up to the last "/" is cut; "/"
// for a name made only of "/".
std::string_view lastPathElement(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (name.empty()) return "/";
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool validUpdateFileName(std::string_view name) { return !name.empty() && name == lastPathElement(name); }

bool digestMatches(std::string_view data, std::string_view expected) {
  // Letter case aside, byte for byte. Comparing ASCII letters without case is all that Unicode
  // case folding does here: no other character folds to a hexadecimal digit, so blanks, a
  // "sha256:" prefix or a different length all fail.
  const std::string actual = digest::sha256Hex(data);
  if (expected.size() != actual.size()) return false;
  for (size_t i = 0; i < actual.size(); ++i) {
    if (lowerAscii(expected[i]) != actual[i]) return false;
  }
  return true;
}

Result<bool> checkForUpdate(const std::string& baseURL) {
  if (versionString() == "dev") return false;
  const std::string base = trimTrailingSlashes(baseURL);
  // Before anything is fetched, so that a replacement by another run meanwhile is noticed.
  Result<runningExecutable> exe = findRunningExecutable();

  updateManifest manifest;
  if (Error err = apiRequestWithTimeout("GET", base + std::string(updateManifestPath), "", noBody, manifestLimit,
                                        &manifest)) {
    return err;
  }
  if (!versionGreater(manifest.Version, versionString())) return false;
  const auto target = manifest.Targets.find(std::string(updatePlatformKey));
  if (target == manifest.Targets.end()) return false;
  const updateTarget& release = target->second;
  if (!validUpdateFileName(release.File)) return Error::make("update manifest contains an invalid file name");

  Result<std::string> bytes = downloadUpdate(base + std::string(updateDownloadsPath) + release.File);
  if (!bytes) return bytes.error();
  // Nothing has touched the disk yet; a release that does not match is dropped here.
  if (!digestMatches(*bytes, release.SHA256)) return Error::make("update checksum verification failed");

  if (!exe) return exe.error();
  Result<installOutcome> outcome = installUpdate(*bytes, *exe);
  if (!outcome) return outcome.error();
  // Another run put a release in place meanwhile; this run goes on as one that found nothing.
  if (*outcome == installOutcome::replacedMeanwhile) return false;
  writeAllTo(standardOutput, "Sarnik Node " + manifest.Version + " installed; it will be used on the next run.\n");
  return true;
}

}  // namespace sarnik
