// Program look-up through PATH.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/error/errno.h"
#include "platform/files/files.h"
#include "platform/process/process.h"

namespace sarnik::process {

namespace {

std::string quoted(std::string_view name) {
  std::string q = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

// 0 when path is an executable regular file, else the errno that says why not.
int executableError(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return EACCES;
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

}  // namespace

Result<std::string> lookPath(std::string_view name) {
  const std::string prefix = "exec: " + quoted(name) + ": ";
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (int err = executableError(path)) return Error::make(prefix + reasonText(err));
    return path;
  }
  if (!name.empty()) {
    const char* env = std::getenv("PATH");
    std::string_view list = env != nullptr ? env : "";
    size_t i = 0;
    for (;;) {
      size_t j = list.find(':', i);
      std::string_view dir = list.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
      // An empty entry stands for the working directory.
      std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + std::string(name);
      if (executableError(candidate) == 0) {
        // A program found through a relative entry would depend on where the node happens to be
        // started, so it counts as missing.
        if (dir.empty() || dir.front() != '/') {
          return Error::make(prefix + "cannot run executable found relative to current directory");
        }
        return files::joinPath({dir, name});
      }
      if (j == std::string_view::npos) break;
      i = j + 1;
    }
  }
  return Error::make(prefix + "executable file not found in $PATH");
}

}  // namespace sarnik::process
