#pragma once
// Self-update: version order, the update manifest and its signatures, the verified download, the
// start check and the replacement of the running executable.
//
//   Result<bool> installed = checkForUpdate(baseURL);   // true: a newer executable is in place
//   if (!installed) say(standardError, {"Update check skipped:", installed.error().text()});
//   versionGreater("1.10.0", "1.9.1") == true

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/files/files.h"
#include "platform/json/json.h"

namespace sarnik {

inline constexpr std::string_view updateManifestPath = "/downloads/worker-node-update.json";
inline constexpr std::string_view updateDownloadsPath = "/downloads/";
// The one member of the manifest's targets that this build reads.
inline constexpr std::string_view updatePlatformKey = "linux/amd64";
// A larger release is refused; the whole release is held in memory until its digest matched.
inline constexpr size_t maxUpdateBytes = size_t{64} << 20;
static_assert(maxUpdateBytes % (size_t{1} << 20) == 0, "the limit is named in whole MiB");

// One platform's release file within the downloads area.
struct updateTarget {
  std::string File;
  std::string SHA256;     // 64 hexadecimal digits, either letter case
  // Read only when keys are pinned: a JSON string holding the base64 Ed25519 signature of
  // releaseStatement. Kept as raw text, so that a build without keys ignores the member whatever
  // it holds, as it ignores any other.
  json::raw Signature;
};
constexpr auto jsonRecord(const updateTarget*) {
  return json::record<updateTarget>("updateTarget", json::field("file", &updateTarget::File),
                                    json::field("sha256", &updateTarget::SHA256),
                                    json::field("signature", &updateTarget::Signature));
}

struct updateManifest {
  std::string Version;
  std::map<std::string, updateTarget> Targets;  // by platform key
};
constexpr auto jsonRecord(const updateManifest*) {
  return json::record<updateManifest>("updateManifest", json::field("version", &updateManifest::Version),
                                      json::field("targets", &updateManifest::Targets));
}

// One signed 64-bit number per dot-separated part: Unicode white space trimmed, one leading
// lower-case "v" dropped, trailing non-digits of each part removed; a part that is then no plain
// decimal number within 64 bits counts 0.
std::vector<int64_t> numericVersion(std::string_view text);
// a is newer than b; missing parts count 0, so "1.9.1.0" and "1.9.1" are equal.
bool versionGreater(std::string_view a, std::string_view b);

// Not empty, and equal to its own last path element: no directory part, no leading or
// trailing "/" (the name "/" alone passes, as its last element is "/").
bool validUpdateFileName(std::string_view name);
// The SHA-256 of data, in hexadecimal, equals expected apart from letter case.
bool digestMatches(std::string_view data, std::string_view expected);

// What a release signature covers: the version as the manifest wrote it, the platform, the file
// name and the digest in lower case, one line each, every line ending in a line feed.
std::string releaseStatement(std::string_view version, std::string_view file, std::string_view sha256);
// A signature by any one of keys (each the padded base64 of a raw 32-byte Ed25519 public key) of
// the target's statement. A missing or malformed signature, or a key that does not decode, is no
// match.
bool releaseSignatureValid(std::string_view version, const updateTarget& target,
                           const std::vector<std::string_view>& keys);
// The public keys built in (SARNIK_RELEASE_KEYS). With none, releases are taken on their digest
// alone and the "signature" member is ignored.
const std::vector<std::string_view>& pinnedReleaseKeys();

// What the run lets the update check do with a newer release it is offered. Empty functions: the
// release is installed at once, and nothing is remembered of a refused one.
struct updateRules {
  // Asked when a newer release is offered, before its download: false holds it back for now (a
  // later minute of the rollout), and the check ends as one that found nothing.
  std::function<bool(std::string_view version)> installNow;
  // A refusal of this version and digest after its download that still stands: its text. Such a
  // release is not downloaded again.
  std::function<std::optional<std::string>(std::string_view version, std::string_view sha256)> refusedEarlier;
  // The release failed its signature (before any download), digest or start check.
  std::function<void(std::string_view version, std::string_view sha256, const Error& reason, bool downloaded)>
      refused;
  // The release is in place.
  std::function<void(std::string_view version)> installed;
};

// Fetches the manifest from the server's downloads area and installs a newer release for this
// platform. true: a new executable is in place and serves from the next run. false: nothing
// newer (or the version string is "dev", when no request is made). An error: the check,
// download, verification or replacement failed, and the run goes on with this executable.
// baseURL has no trailing "/".
[[nodiscard]] Result<bool> checkForUpdate(const std::string& baseURL, const updateRules& rules = {});

// The release file: only a User-Agent of the node's own, a time limit for the whole exchange,
// status exactly 200, at most maxUpdateBytes after decompression.
inline constexpr std::chrono::seconds downloadLimit{120};
[[nodiscard]] Result<std::string> downloadUpdate(const std::string& url, std::chrono::seconds limit = downloadLimit);

// The file this process runs and the path it was started under, links resolved.
struct runningExecutable {
  std::string Path;
  dev_t Device = 0;
  ino_t Inode = 0;
};
// Taken before anything is fetched: another run that replaces the executable meanwhile puts
// another file at the path, and the identity shows it. An error when the program interpreter was
// started with the node's path as its argument: the running file is then the interpreter.
[[nodiscard]] Result<runningExecutable> findRunningExecutable();

// The update file beside the running executable, with the lock that lets one run at a time
// replace it ("<path>.lock", a 0600 file of the owner's). From before the download until the
// release is in place; dropped earlier, it removes the update file.
//
//   Result<std::optional<stagedUpdate>> staged = stagedUpdate::begin(exe);
//   if (!staged) return staged.error();       // "lock ...: resource temporarily unavailable"
//   if (!*staged) return false;               // another run replaced the executable meanwhile
//   if (auto err = (*staged)->write(bytes)) return err;
//   ... start (*staged)->updatePath() ...
//   return (*staged)->install(bytes);
class stagedUpdate {
 public:
  // The lock taken, the path checked to hold the running file still (nothing when it does not),
  // the update file created empty with its final mode (or the one a file system without modes
  // gives it): what the folder must allow is known before anything is downloaded.
  [[nodiscard]] static Result<std::optional<stagedUpdate>> begin(const runningExecutable& exe);
  const std::string& updatePath() const { return updatePath_; }
  // The whole release, flushed to disk and closed, so that it can be started.
  [[nodiscard]] Error write(std::string_view release);
  // Installs only what was written and checked: the path must still hold the running file and the
  // update file must still be the file written, under this one name, holding exactly release
  // (started, it could have rewritten or replaced itself); its mode is set once more. Then the
  // replaced executable is kept as "<path>.previous" (a second name of the same file, or a copy
  // where the file system or the system refuses hard links) and the update file renamed over the
  // path: the path names a complete executable at every moment.
  [[nodiscard]] Error install(std::string_view release);

 private:
  stagedUpdate(files::fileDescriptor lock, files::replacement file, const runningExecutable& exe,
               std::optional<mode_t> mode);
  [[nodiscard]] Error backUp(const std::string& previous) const;
  files::fileDescriptor lock_;
  files::replacement file_;
  runningExecutable exe_;
  std::optional<mode_t> mode_;  // none where the file system keeps no modes
  std::string updatePath_;
};

// The release in the update file must start: "<update file> -version" with only PATH in its
// environment, standard input from the null device, at most startCheckOutput bytes of output and
// startCheckLimit of time, exit status 0, and a printed version not lower than manifestVersion.
// Nothing the release starts outlives the check (process::options::Contain).
inline constexpr std::chrono::seconds startCheckLimit{10};
inline constexpr size_t startCheckOutput = 4096;
[[nodiscard]] Error checkReleaseStarts(const std::string& updatePath, std::string_view manifestVersion,
                                       std::chrono::milliseconds limit = startCheckLimit);

}  // namespace sarnik
