#include "apps/worker-node/server/credentials.h"

#include <chrono>
#include <cstdlib>

#include "apps/worker-node/node_paths.h"
#include "platform/files/files.h"

namespace sarnik {
namespace {

// How long a write waits for another run that is writing the same file.
constexpr auto lockWait = std::chrono::seconds(10);

// Room taken on disk before an enrollment: far above a real credential file (a few hundred
// bytes), so that the file written after the answer fits in it.
constexpr size_t enrollmentReserve = 64 << 10;

}  // namespace

Result<std::string> credentialPath(const std::string& option) {
  if (!option.empty()) return option;
  std::string dir;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') {
    if (xdg[0] != '/') return Error::make("path in $XDG_CONFIG_HOME is relative");
    dir = xdg;
  } else if (Result<std::string> home = homeDirectory()) {
    dir = *home + "/.config";
  } else {
    return Error::make("neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
  return files::joinPath({dir, "sarnik", "node.json"});
}

Result<credentials> readCredentials(const std::string& path) {
  Result<std::string> data = files::readFile(path, 1 << 20);
  if (!data) {
    if (files::isNotExist(data.error())) return credentials{};
    return data.error();
  }
  credentials creds;
  if (auto err = json::decode(*data, creds)) return err;
  return creds;
}

Error writeCredentials(const std::string& path, const credentials& creds) {
  Result<credentialWriter> out = credentialWriter::open(path);
  if (!out) return out.error();
  return out->write(creds);
}

Result<credentialWriter> credentialWriter::prepare(const std::string& path) {
  Result<credentialWriter> out = open(path);
  if (!out) return out.error();
  if (auto err = out->out_.reserve(enrollmentReserve)) return err;
  return out;
}

Result<credentialWriter> credentialWriter::open(const std::string& path) {
  if (auto err = files::makeDirs(files::dirName(path), 0700)) return err;
  // Overlapping runs (a manual run beside a scheduled one; cron does not wait for the previous
  // run) would otherwise share the temporary file: the lock, held until the write, makes them
  // take turns, so that none removes another's temporary file as a leftover.
  Result<files::fileDescriptor> lock = files::lockFile(credentialLockPath(path), lockWait);
  if (!lock) return lock.error();
  Result<files::replacement> out = files::replacement::create(path, credentialTempPath(path), 0600);
  if (!out) return out.error();
  return credentialWriter(std::move(lock).value(), std::move(out).value());
}

Error credentialWriter::write(const credentials& creds) {
  std::string text = json::encodeIndented(creds);
  text += '\n';
  if (auto err = out_.write(text)) return err;
  Error err = out_.commit();
  lock_ = files::fileDescriptor();
  return err;
}

}  // namespace sarnik
