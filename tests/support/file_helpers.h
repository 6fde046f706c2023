#pragma once
// Plain file checks for tests, independent of the code under test.
//
//   EXPECT_EQ(sarnik::support::testing::readFile(path), "new");
//   EXPECT_EQ(sarnik::support::testing::fileMode(path), 0600u);

#include <sys/types.h>

#include <string>

namespace sarnik::support::testing {

std::string readFile(const std::string& path);  // "" when missing
mode_t fileMode(const std::string& path);        // permission bits (lstat); 0 when missing
bool exists(const std::string& path);            // without following a final link

}  // namespace sarnik::support::testing
