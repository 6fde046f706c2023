#pragma once
// A fresh directory for one test, removed with everything in it on destruction.
//
//   sarnik::support::testing::tempDir home;
//   std::string df = home.writeScript("bin/df", "#!/bin/sh\necho header\n");
//   std::string cfg = home.join("config/sarnik/node.json");

#include <sys/types.h>

#include <string>

namespace sarnik::support::testing {

class tempDir {
 public:
  tempDir();  // under $TMPDIR, else /tmp
  ~tempDir();
  tempDir(const tempDir&) = delete;
  tempDir& operator=(const tempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string join(const std::string& rel) const { return path_ + "/" + rel; }
  // Writes a file (parents created), returns its path.
  std::string writeFile(const std::string& rel, const std::string& content, mode_t mode = 0644) const;
  // Writes an executable shell script, returns its path.
  std::string writeScript(const std::string& rel, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace sarnik::support::testing
