#pragma once
// Self-update: version order, the update manifest, the verified download and the replacement
// of the running executable.
//
//   Result<bool> installed = checkForUpdate(baseURL);   // true: a newer executable is in place
//   if (!installed) say(standardError, {"Update check skipped:", installed.error().text()});
//   versionGreater("1.10.0", "1.9.1") == true

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/json.h"

namespace sarnik {

inline constexpr std::string_view updateManifestPath = "/downloads/worker-node-update.json";
inline constexpr std::string_view updateDownloadsPath = "/downloads/";
// The one member of the manifest's targets that this build reads.
inline constexpr std::string_view updatePlatformKey = "linux/amd64";
// A larger release is refused; the whole release is held in memory until its digest matched.
inline constexpr size_t maxUpdateBytes = size_t{64} << 20;

// One platform's release file within the downloads area.
struct updateTarget {
  std::string File;
  std::string SHA256;  // 64 hexadecimal digits, either letter case
};
constexpr auto jsonRecord(const updateTarget*) {
  return json::record<updateTarget>("updateTarget", json::field("file", &updateTarget::File),
                                    json::field("sha256", &updateTarget::SHA256));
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

// Fetches the manifest from the server's downloads area and installs a newer release for this
// platform. true: a new executable is in place and serves from the next run. false: nothing
// newer (or the version string is "dev", when no request is made). An error: the check,
// download, verification or replacement failed, and the run goes on with this executable.
[[nodiscard]] Result<bool> checkForUpdate(const std::string& baseURL);

// The release file: only a User-Agent of the node's own, a time limit for the whole exchange,
// status exactly 200, at most maxUpdateBytes after decompression.
inline constexpr std::chrono::seconds downloadLimit{120};
[[nodiscard]] Result<std::string> downloadUpdate(const std::string& url, std::chrono::seconds limit = downloadLimit);

// The file this process runs and the path it was found at, links resolved.
struct runningExecutable {
  std::string Path;
  dev_t Device = 0;
  ino_t Inode = 0;
};
// Taken before anything is fetched: another run that replaces the executable meanwhile moves
// this file away from the path, and the identity shows it.
[[nodiscard]] Result<runningExecutable> findRunningExecutable();

enum class installOutcome {
  installed,
  replacedMeanwhile,  // the path no longer holds exe's file (another run replaced it): untouched
};
// Puts a verified release in place of exe: the update file beside it, the previous executable
// kept under ".previous". Runs replacing the same executable take turns on an advisory lock of
// its directory.
[[nodiscard]] Result<installOutcome> installUpdate(std::string_view release, const runningExecutable& exe);

}  // namespace sarnik
