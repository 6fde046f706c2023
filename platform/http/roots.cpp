#include <unistd.h>

#include <mutex>

#include "platform/files/files.h"
#include "platform/http/detail.h"

namespace sarnik::http::detail {
namespace {

// The bundles of the major distributions, tried in this order. A static build carries no
// certificate location of its own that holds on every host, so the host's bundle is looked
// up at run time; the dynamic build does the same so that both trust alike.
const char* const defaultBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Gentoo, Arch
    "/etc/pki/tls/certs/ca-bundle.crt",                   // RHEL, Fedora, CentOS
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL, Fedora, CentOS 7 and later
    "/etc/ssl/ca-bundle.pem",                             // SUSE
    "/etc/ssl/cert.pem",                                  // Alpine
    "/etc/ca-certificates/extracted/tls-ca-bundle.pem",   // Arch
    "/etc/pki/tls/cacert.pem",                            // older Red Hat derivatives
};

struct candidateList {
  std::mutex Mutex;
  std::vector<std::string> Paths{std::begin(defaultBundles), std::end(defaultBundles)};
};

candidateList& candidates() {
  static auto* c = new candidateList();  // never destroyed: threads may outlive main
  return *c;
}

// A readable, non-empty regular file: an empty or unreadable bundle further up the list must
// not hide a usable one further down.
bool usableBundle(const std::string& path) {
  Result<files::fileInfo> info = files::statFile(path);
  return info && info->IsRegular && info->Size > 0 && access(path.c_str(), R_OK) == 0;
}

std::string joined(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) out += (out.empty() ? "" : ", ") + p;
  return out;
}

}  // namespace

std::vector<std::string> rootBundleCandidates() {
  std::lock_guard lock(candidates().Mutex);
  return candidates().Paths;
}

void setRootBundleCandidatesForTesting(std::vector<std::string> paths) {
  std::lock_guard lock(candidates().Mutex);
  candidates().Paths = std::move(paths);
}

Result<trustedRoots> findTrustedRoots(const environment& env) {
  if (!env.CertFile.empty() || !env.CertDir.empty()) {
    // Named roots that are missing would otherwise surface as a failed handshake that does
    // not say why.
    if (!env.CertFile.empty()) {
      Result<files::fileInfo> info = files::statFile(env.CertFile);
      if (!info) return Error::wrap("trusted roots from SSL_CERT_FILE", info.error());
      if (info->IsDir) return Error::make("trusted roots from SSL_CERT_FILE: " + env.CertFile + " is a directory");
    }
    if (!env.CertDir.empty()) {
      Result<files::fileInfo> info = files::statFile(env.CertDir);
      if (!info) return Error::wrap("trusted roots from SSL_CERT_DIR", info.error());
      if (!info->IsDir) return Error::make("trusted roots from SSL_CERT_DIR: " + env.CertDir + " is not a directory");
    }
    return trustedRoots{env.CertFile, env.CertDir};
  }
  std::vector<std::string> tried = rootBundleCandidates();
  for (const auto& path : tried) {
    if (usableBundle(path)) return trustedRoots{path, {}};
  }
  return Error::make("no trusted roots found (tried " + joined(tried) +
                     "); set SSL_CERT_FILE or SSL_CERT_DIR to name them");
}

void useTrustedRoots(CURL* handle, const trustedRoots& roots) {
  // Both are always set, empty ones to nothing, so that the library's own built-in locations
  // never add roots the caller did not choose.
  const char* file = roots.File.empty() ? nullptr : roots.File.c_str();
  const char* dir = roots.Dir.empty() ? nullptr : roots.Dir.c_str();
  curl_easy_setopt(handle, CURLOPT_CAINFO, file);
  curl_easy_setopt(handle, CURLOPT_CAPATH, dir);
  curl_easy_setopt(handle, CURLOPT_PROXY_CAINFO, file);
  curl_easy_setopt(handle, CURLOPT_PROXY_CAPATH, dir);
}

}  // namespace sarnik::http::detail
