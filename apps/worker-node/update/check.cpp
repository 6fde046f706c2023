// The update check: manifest, newer version, signature, download, digest, start check,
// replacement, message.
#include <chrono>

#include "apps/worker-node/messages.h"
#include "apps/worker-node/server/api_request.h"
#include "apps/worker-node/update/update.h"
#include "apps/worker-node/version.h"
#include "platform/text/text.h"

namespace sarnik {
namespace {

constexpr auto manifestLimit = std::chrono::seconds(30);

}  // namespace

Result<bool> checkForUpdate(const std::string& baseURL, const updateRules& rules) {
  if (versionString() == "dev") return false;
  // Before anything is fetched, so that a replacement by another run meanwhile is noticed.
  Result<runningExecutable> exe = findRunningExecutable();

  Result<updateManifest> fetched =
      apiRequest<updateManifest>("GET", baseURL + std::string(updateManifestPath), "", noBody, manifestLimit);
  if (!fetched) return fetched.error();
  const updateManifest& manifest = *fetched;
  if (!versionGreater(manifest.Version, versionString())) return false;
  const auto target = manifest.Targets.find(std::string(updatePlatformKey));
  if (target == manifest.Targets.end()) return false;
  const updateTarget& release = target->second;
  if (!validUpdateFileName(release.File)) return Error::make("update manifest contains an invalid file name");
  // Whatever fails the checks below is remembered, so that the same file is not fetched again and
  // again.
  auto refuse = [&](Error err, bool downloaded) {
    if (rules.refused) rules.refused(manifest.Version, release.SHA256, err, downloaded);
    return err;
  };
  // The version and the file are signed with the digest, so a server can neither relabel an older
  // release as newer nor offer a file that no pinned key signed. Checked on every run: it costs
  // no download.
  if (const auto& keys = pinnedReleaseKeys(); !keys.empty() && !releaseSignatureValid(manifest.Version, release, keys)) {
    return refuse(Error::make("update signature verification failed"), false);
  }
  if (rules.refusedEarlier) {
    if (std::optional<std::string> earlier = rules.refusedEarlier(manifest.Version, release.SHA256)) {
      return Error::make(*earlier);
    }
  }
  if (rules.installNow && !rules.installNow(manifest.Version)) return false;

  if (!exe) return exe.error();
  // The update file is made before the download: a folder the node cannot write fails here, at
  // once, rather than after a download of up to 64 MiB on every run.
  Result<std::optional<stagedUpdate>> staged = stagedUpdate::begin(*exe);
  if (!staged) return staged.error();
  // Another run put a release in place meanwhile; this run goes on as one that found nothing.
  if (!*staged) return false;

  Result<std::string> bytes = downloadUpdate(baseURL + std::string(updateDownloadsPath) + release.File);
  if (!bytes) return bytes.error();
  if (!digestMatches(*bytes, release.SHA256)) return refuse(Error::make("update checksum verification failed"), true);
  if (Error err = (*staged)->write(*bytes)) return err;
  // A release that cannot start on this host (a broken build, an error page with a matching
  // digest) would never check for its own fix; one that names a lower version would be offered
  // again on every run.
  if (Error err = checkReleaseStarts((*staged)->updatePath(), manifest.Version)) return refuse(err, true);
  if (Error err = (*staged)->install(*bytes)) return err;
  if (rules.installed) rules.installed(manifest.Version);
  say(standardOutput, {"Sarnik Node", text::printable(manifest.Version), "installed; it will be used on the next run."});
  return true;
}

}  // namespace sarnik
