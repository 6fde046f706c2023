#pragma once
// The node's version string: built in, and turned into "dev" by -no-update before any request
// or thread exists. Everything else only reads it.

#include <string>

namespace sarnik {

const std::string& versionString();
const std::string& builtInVersion();
// Only the run frame calls this, once, on the main thread before the sync cycle starts.
void setVersionString(std::string v);

}  // namespace sarnik
