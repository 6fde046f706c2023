/*
 * Reads and writes the contact state file beside the credential file. A read takes at most
 * maxStateBytes of a file the node owns, treats a missing file as empty state and wraps decode
 * errors with the path. A write makes the folder, takes the credential file's lock and replaces
 * the file through a temporary copy.
 */
#include "apps/worker-node/contact/state.h"

#include <chrono>

#include "apps/worker-node/node_paths.h"
#include "platform/files/files.h"

namespace sarnik {
namespace {

// The same wait as a credential write: both take turns on the credential file's lock.
constexpr auto lockWait = std::chrono::seconds(10);
// 64 << 10 is 65,536 bytes; a larger file fails the read.
constexpr size_t maxStateBytes = 64 << 10;

}  // namespace

Result<contactState> readContactState(const std::string& credentialFile) {
  const std::string path = contactStatePath(credentialFile);
  Result<std::string> data = files::readOwnFile(path, maxStateBytes);
  if (!data) {
    if (files::isNotExist(data.error())) return contactState{};
    return data.error();
  }
  contactState state;
  if (auto err = json::decode(*data, state)) return Error::wrap("read " + path, err);
  // A negative count in the file is taken as 0.
  if (state.Failures < 0) state.Failures = 0;
  return state;
}

Error writeContactState(const std::string& credentialFile, const contactState& state) {
  if (auto err = files::makeDirs(files::dirName(credentialFile), 0700)) return err;
  Result<files::fileDescriptor> lock = files::lockFile(credentialLockPath(credentialFile), lockWait);
  if (!lock) return lock.error();
  const std::string path = contactStatePath(credentialFile);
  Result<files::replacement> out = files::replacement::create(path, contactStateTempPath(credentialFile), 0600);
  if (!out) return out.error();
  std::string text = json::encodeIndented(state);
  text += '\n';
  // A write error returns before commit, so the state path is not replaced.
  if (auto err = out->write(text)) return err;
  return out->commit();
}

}  // namespace sarnik
