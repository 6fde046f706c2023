/*
 * Table-driven tests check cleanPath, joinPath and dirName against expected strings, and each
 * failing row reports its input. The last test checks absolutePath against the working directory
 * read with getcwd, so its expected value depends on where the process runs.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/files/files.h"
#include "platform/error/testing/matchers.h"

namespace sarnik::files {
namespace {

TEST(CleanPath, Table) {
  struct row {
    const char* in;
    const char* want;
  };
  // The rows cover ".." clamped at the root for rooted paths, ".." kept in front for relative
  // ones, and names such as "..b" and "..." that are ordinary elements.
  const row rows[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a//b/../c/", "a/c"},
      {"/home/ann/.config/", "/home/ann/.config"},
      {"/home/ann/.config//sarnik/./node.json", "/home/ann/.config/sarnik/node.json"},
      {"./a/./b/.", "a/b"},
      {"/..", "/"},
      {"/../../a", "/a"},
      {"..", ".."},
      {"../../a/..", "../.."},
      {"a/../..", ".."},
      {"a/..", "."},
      {"a/b/../../../c", "../c"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"/a/..b/...", "/a/..b/..."},
  };
  for (const auto& r : rows) EXPECT_EQ(cleanPath(r.in), r.want) << "input: " << r.in;
}

TEST(JoinPath, SkipsEmptyAndCleans) {
  EXPECT_EQ(joinPath({"/home/u/", ".local", "lib", "sarnik", "sarnik-node"}), "/home/u/.local/lib/sarnik/sarnik-node");
  EXPECT_EQ(joinPath({"", "a", "", "b"}), "a/b");
  EXPECT_EQ(joinPath({"/a/b", "../c"}), "/a/c");
  // Unlike cleanPath(""), which gives ".", a join of only empty parts stays empty.
  EXPECT_EQ(joinPath({"", ""}), "");
  EXPECT_EQ(joinPath({"home", ".config/"}), "home/.config");
}

TEST(DirName, Table) {
  struct row {
    const char* in;
    const char* want;
  };
  // "/a/b/" gives "/a/b" because its last slash is the trailing one.
  const row rows[] = {
      {"", "."},        {"a", "."},           {"/", "/"},        {"/a", "/"},
      {"/a/b", "/a"},   {"/a/b/", "/a/b"},    {"a/b//c", "a/b"}, {"/x/y/node.json.tmp", "/x/y"},
  };
  for (const auto& r : rows) EXPECT_EQ(dirName(r.in), r.want) << "input: " << r.in;
}

TEST(AbsolutePath, RelativeToWorkingDirectoryAndCleaned) {
  // Called with a null buffer, getcwd allocates one of its own, and the test releases it with
  // free.
  char* cwd = getcwd(nullptr, 0);
  ASSERT_NE(cwd, nullptr);
  std::string wd = cwd;
  free(cwd);
  auto rel = absolutePath("x/./y/../z");
  ASSERT_OK(rel);
  // The expected value is cleaned too, because a working directory of "/" would make it "//x/z".
  EXPECT_EQ(*rel, cleanPath(wd + "/x/z"));
  auto abs = absolutePath("/a//b/../c/");
  ASSERT_OK(abs);
  EXPECT_EQ(*abs, "/a/c");
}

}  // namespace
}  // namespace sarnik::files
