// The update check: manifest, newer version, download, digest, replacement, message.
#include <chrono>

#include "apps/worker-node/messages.h"
#include "apps/worker-node/server/api_request.h"
#include "apps/worker-node/server/endpoints.h"
#include "apps/worker-node/update/update.h"
#include "apps/worker-node/version.h"

namespace sarnik {
namespace {

constexpr auto manifestLimit = std::chrono::seconds(30);

}  // namespace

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
  say(standardOutput, {"Sarnik Node", manifest.Version, "installed; it will be used on the next run."});
  return true;
}

}  // namespace sarnik
