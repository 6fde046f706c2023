/*
 * Creates a unique scratch directory for a test, writes files into it with set modes, and on
 * destruction restores directory permissions before deleting the whole tree.
 */
#include "tests/support/temp_dir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace sarnik::support::testing {

namespace fs = std::filesystem;

tempDir::tempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/sarnik-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

tempDir::~tempDir() {
  std::error_code ec;
  // Make everything writable again so that tests may take permissions away.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
  }
  chmod(path_.c_str(), 0700);
  fs::remove_all(path_, ec);
}

std::string tempDir::writeFile(const std::string& rel, const std::string& content, mode_t mode) const {
  std::string p = join(rel);
  fs::create_directories(fs::path(p).parent_path());
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
  }
  // Applying the mode after closing gives the exact bits asked for, not bits narrowed by the
  // umask.
  chmod(p.c_str(), mode);
  return p;
}

std::string tempDir::writeScript(const std::string& rel, const std::string& content) const {
  return writeFile(rel, content, 0755);
}

}  // namespace sarnik::support::testing
