/*
 * Exercises the files facility through its public calls, each test building its own tempDir and
 * checking both the outcome and the exact error text, which always has the form "<op> <path>:
 * <reason>". Tests whose results depend on the umask fix it with umaskScope for their duration.
 * Tests that need another user run a lambda through runAsNobody and compare the text it returns,
 * and the lock test adds rows with another user's files only when running as root.
 * setFaultForTesting installs a process-wide hook, so each test that sets it clears it again
 * before ending.
 */
#include "platform/files/files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/as_nobody.h"
#include "tests/support/file_helpers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/umask_scope.h"
#include "platform/error/testing/matchers.h"

namespace sarnik::files {
namespace {

using support::testing::fileMode;
using support::testing::tempDir;
using support::testing::umaskScope;

// The reasons are lower case with no trailing period, so they read as the tail of a sentence; the
// last check shows how the op and path are put in front of them.
TEST(ReasonText, LowerCaseWithoutPeriod) {
  struct row {
    int err;
    const char* want;
  };
  const row rows[] = {
      {ENOENT, "no such file or directory"}, {EACCES, "permission denied"},
      {ENOTDIR, "not a directory"},          {EISDIR, "is a directory"},
      {ENOSPC, "no space left on device"},   {EROFS, "read-only file system"},
      {EEXIST, "file exists"},               {EFBIG, "file too large"},
  };
  for (const auto& r : rows) EXPECT_EQ(reasonText(r.err), r.want);
  EXPECT_EQ(errorFromErrno("open", "/x/y", EACCES).text(), "open /x/y: permission denied");
}

TEST(Files, ErrorTextsAndNotExist) {
  tempDir dir;
  std::string file = dir.writeFile("f", "data");
  struct row {
    Error err;
    std::string want;
    bool notExist;
  };
  // Each row records the failed call's error, the exact text, and whether isNotExist holds; only
  // the ENOENT rows answer true. The op word names the step that failed: a directory opens but
  // fails as "read", replaceFile names the ".tmp" path it was creating, and makeDirs under a
  // regular file names that file, the first element it could not use.
  const row rows[] = {
      {readFile(dir.join("missing")).error(), "open " + dir.join("missing") + ": no such file or directory", true},
      {readFile(dir.path()).error(), "read " + dir.path() + ": is a directory", false},
      {readFile(file + "/x").error(), "open " + file + "/x: not a directory", false},
      {replaceFile(dir.join("no/dir/f"), "x", 0600),
       "open " + dir.join("no/dir/f.tmp") + ": no such file or directory", true},
      {makeDirs(file, 0700), "mkdir " + file + ": not a directory", false},
      {makeDirs(file + "/a/b", 0700), "mkdir " + file + ": not a directory", false},
      {renameFile(dir.join("gone"), dir.join("g2")),
       "rename " + dir.join("gone") + " " + dir.join("g2") + ": no such file or directory", true},
      {removeFile(dir.join("gone")), "remove " + dir.join("gone") + ": no such file or directory", true},
      {statFile(dir.join("gone")).error(), "stat " + dir.join("gone") + ": no such file or directory", true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.err.text(), r.want);
    EXPECT_EQ(isNotExist(r.err), r.notExist) << r.want;
    // Every error carries a pathError that find can reach, so callers can inspect it without
    // parsing the text.
    EXPECT_NE(r.err.find<pathError>(), nullptr) << r.want;
  }
}

// isNotExist looks through wrap and withCause chains to the errno error inside; matching text
// alone, or an empty Error, does not count.
TEST(Files, NotExistFoundThroughWraps) {
  Error inner = errorFromErrno("open", "/x", ENOENT);
  EXPECT_TRUE(isNotExist(Error::wrap("read credentials", inner)));
  EXPECT_TRUE(isNotExist(Error::withCause("outer", Error::wrap("mid", inner))));
  EXPECT_FALSE(isNotExist(Error::wrap("read credentials", errorFromErrno("open", "/x", EACCES))));
  EXPECT_FALSE(isNotExist(Error::make("no such file or directory")));
  EXPECT_FALSE(isNotExist(Error()));
}

// The cap is inclusive: 100000 bytes read with a cap of 100000, but a cap of 99999 gives "file too
// large" under the op "read".
TEST(Files, ReadFileCap) {
  tempDir dir;
  std::string p = dir.writeFile("f", std::string(100000, 'x'));
  auto exact = readFile(p, 100000);
  ASSERT_OK(exact);
  EXPECT_EQ(exact->size(), 100000u);
  auto over = readFile(p, 99999);
  ASSERT_FALSE(over);
  EXPECT_THAT(over, failsWith("read " + p + ": file too large"));
  // An empty file is an empty string, not an error.
  auto empty = readFile(dir.writeFile("e", ""));
  ASSERT_OK(empty);
  EXPECT_EQ(*empty, "");
}

TEST(Files, MakeDirsCreatesParentsUnderUmaskAndKeepsExisting) {
  // With umask 027 and mode 0777, each new directory gets 0777 & ~027 = 0750.
  umaskScope mask(027);
  tempDir dir;
  ASSERT_EQ(::mkdir(dir.join("old").c_str(), 0755), 0);
  // mkdir is itself narrowed by the umask, so chmod sets the 0755 the test later expects to stay
  // unchanged.
  ASSERT_EQ(::chmod(dir.join("old").c_str(), 0755), 0);
  // The doubled and trailing slashes must not create extra or empty elements.
  ASSERT_OK(makeDirs(dir.join("old/a//b/c/"), 0777));
  EXPECT_EQ(fileMode(dir.join("old")), 0755u);
  for (const char* d : {"old/a", "old/a/b", "old/a/b/c"}) EXPECT_EQ(fileMode(dir.join(d)), 0750u) << d;
  ASSERT_OK(makeDirs(dir.join("old/a/b/c"), 0700));  // all present: nothing to do
  ASSERT_OK(makeDirs(dir.path(), 0700));
}

TEST(Files, RenameRemoveStat) {
  tempDir dir;
  std::string a = dir.writeFile("a", "A");
  std::string b = dir.writeFile("b", "B");
  // Renaming onto an existing file replaces it.
  ASSERT_OK(renameFile(a, b));
  EXPECT_EQ(support::testing::readFile(b), "A");
  EXPECT_FALSE(support::testing::exists(a));

  ASSERT_EQ(::chmod(b.c_str(), 0700), 0);
  auto info = statFile(b);
  ASSERT_OK(info);
  EXPECT_TRUE(info->IsRegular);
  EXPECT_FALSE(info->IsDir);
  // Mode holds only the permission bits, so it compares equal to 0700 with no file-type bits.
  EXPECT_EQ(info->Mode, 0700u);
  EXPECT_EQ(info->Size, 1);
  ASSERT_EQ(::symlink(dir.path().c_str(), dir.join("link").c_str()), 0);
  auto linked = statFile(dir.join("link"));
  ASSERT_OK(linked);
  EXPECT_TRUE(linked->IsDir);  // links are followed

  ASSERT_OK(removeFile(b));
  // Removing the link must leave the directory it points to.
  ASSERT_OK(removeFile(dir.join("link")));
  EXPECT_TRUE(support::testing::exists(dir.path()));
  ASSERT_EQ(::mkdir(dir.join("d").c_str(), 0700), 0);
  ASSERT_OK(removeFile(dir.join("d")));
  EXPECT_FALSE(support::testing::exists(dir.join("d")));
}

// Whatever lies at the temporary name is removed first, never written through; a leftover that
// cannot be removed stops the write with an error naming it and the old file stays.
TEST(Files, ReplaceFileNeverWritesThroughTheTemporaryName) {
  umaskScope mask(022);
  struct row {
    std::string Name;
    std::function<void(const tempDir&)> Plant;  // puts something at state.json.tmp
    std::string Error;                         // "" for success; $TMP stands for the temporary path
  };
  const row rows[] = {
      {"nothing", [](const tempDir&) {}, ""},
      {"stale file, wider mode",
       [](const tempDir& d) {
         // The chmod sets 0666 whatever the umask left at creation. The stale content is longer
         // than "new", so any reuse of the old file would show as leftover bytes, and its wider
         // mode must not carry over to the result.
         d.writeFile("state.json.tmp", "stale and longer", 0666);
         ::chmod(d.join("state.json.tmp").c_str(), 0666);
       },
       ""},
      {"link to a file", [](const tempDir& d) { ::symlink(d.join("target").c_str(), d.join("state.json.tmp").c_str()); },
       ""},
      {"dangling link",
       [](const tempDir& d) { ::symlink(d.join("absent").c_str(), d.join("state.json.tmp").c_str()); }, ""},
      {"FIFO", [](const tempDir& d) { ::mkfifo(d.join("state.json.tmp").c_str(), 0600); }, ""},
      {"directory", [](const tempDir& d) { d.writeFile("state.json.tmp/x", ""); },
       "remove leftover $TMP: is a directory"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    tempDir dir;
    const std::string path = dir.join("state.json");
    dir.writeFile("state.json", "old", 0600);
    dir.writeFile("target", "do not touch", 0644);
    r.Plant(dir);
    Error err = replaceFile(path, "new", 0600);
    // In every row the link target keeps its bytes and the dangling link's target is never
    // created, which would happen if anything were written through the temporary name.
    EXPECT_EQ(support::testing::readFile(dir.join("target")), "do not touch");
    EXPECT_FALSE(support::testing::exists(dir.join("absent")));
    if (r.Error.empty()) {
      ASSERT_OK(err);
      EXPECT_EQ(support::testing::readFile(path), "new");
      EXPECT_EQ(fileMode(path), 0600u);
      EXPECT_FALSE(support::testing::exists(path + ".tmp"));
    } else {
      std::string want = r.Error;
      // "$TMP" is 4 characters, replaced by the row's temporary path.
      want.replace(want.find("$TMP"), 4, path + ".tmp");
      EXPECT_THAT(err, failsWith(want));
      EXPECT_EQ(support::testing::readFile(path), "old");
    }
  }
  // A missing parent fails at creating the temporary file, so the error names the ".tmp" path.
  tempDir dir;
  Error err = replaceFile(dir.join("missing/x"), "data", 0600);
  EXPECT_THAT(err, failsWith("open " + dir.join("missing/x.tmp") + ": no such file or directory"));
}

// A copy with an exact final mode; a replacement that fails or is dropped before its commit leaves
// the old file and no temporary file.
TEST(Files, ReplacementCopyModeAndAbandon) {
  // Under umask 077, create's mode 0755 gives 0755 & ~077 = 0700; setMode then sets 0755 exactly.
  umaskScope mask(077);
  tempDir dir;
  // The "end" after 200000 bytes checks that the copy reaches the very last bytes of the source.
  const std::string from = dir.writeFile("from", std::string(200000, 'z') + "end");
  const std::string to = dir.join("to");
  {
    auto out = replacement::create(to, to + ".installing", 0755);
    ASSERT_OK(out);
    ASSERT_OK(out->copyFrom(from));
    EXPECT_EQ(fileMode(to + ".installing"), 0700u);  // the umask applies at creation
    ASSERT_OK(out->setMode(0755));
    ASSERT_OK(out->commit());
  }
  EXPECT_EQ(support::testing::readFile(to), support::testing::readFile(from));
  EXPECT_EQ(fileMode(to), 0755u);
  EXPECT_FALSE(support::testing::exists(to + ".installing"));

  {
    auto out = replacement::create(to, to + ".installing", 0700);
    ASSERT_OK(out);
    // The failed copy leaves out uncommitted; leaving the scope drops it, which must remove the
    // temporary file and leave "to" as it was.
    EXPECT_THAT(out->copyFrom(dir.join("gone")), failsWith("open " + dir.join("gone") + ": no such file or directory"));
  }
  EXPECT_FALSE(support::testing::exists(to + ".installing"));
  EXPECT_EQ(support::testing::readFile(to), support::testing::readFile(from));

  // The rename fails: a non-empty directory stands at the final name.
  dir.writeFile("busy/x", "");
  {
    auto out = replacement::create(dir.join("busy"), dir.join("busy.tmp"), 0600);
    ASSERT_OK(out);
    ASSERT_OK(out->write("data"));
    // rename cannot put a file over a non-empty directory; the failed commit still leaves no
    // temporary file once out is dropped.
    EXPECT_THAT(out->commit(),
                failsWith("rename " + dir.join("busy.tmp") + " " + dir.join("busy") + ": is a directory"));
  }
  EXPECT_FALSE(support::testing::exists(dir.join("busy.tmp")));
}

// Reading never blocks on a FIFO or a device and reads only regular files.
TEST(Files, ReadFileRefusesWhatIsNotARegularFile) {
  tempDir dir;
  // A FIFO with no writer would block an ordinary open, and /dev/zero never ends; readFile must
  // refuse both rather than hang.
  ASSERT_EQ(::mkfifo(dir.join("fifo").c_str(), 0600), 0);
  struct row {
    std::string Path, Error;
  } rows[] = {
      {dir.join("fifo"), "read " + dir.join("fifo") + ": not a regular file"},
      {"/dev/zero", "read /dev/zero: not a regular file"},
      {dir.path(), "read " + dir.path() + ": is a directory"},
  };
  for (const auto& r : rows) {
    auto got = readFile(r.Path);
    EXPECT_THAT(got, failsWith(r.Error));
    if (!got) {
      // These are refusals of what the path is, not absences.
      EXPECT_FALSE(isNotExist(got.error()));
    }
  }
}

// What lies at the lock's name: a file of the user's own that nobody else can open is the lock as
// it is; anything another user could hold, or a link, is made anew (the link's target untouched, a
// dangling link's target not created); a directory or a FIFO is refused.
TEST(Files, LockFileIsAlwaysAFileOnlyItsOwnerCanOpen) {
  umaskScope mask(022);
  tempDir dir;
  const std::string lock = dir.join("x.lock"), target = dir.writeFile("target", "do not touch", 0644);
  // Rows with another user's files need chown, which only root may do.
  const bool root = ::geteuid() == 0;
  // Each row plants something at the lock's name; a descriptor it returns stays open meanwhile,
  // as another user's would.
  struct row {
    const char* name;
    std::function<int()> plant;  // a descriptor to keep open, or -1
    bool kept;                   // the planted file is the lock
    std::string error;           // "" : locked
  };
  // Builds a row's plant step. mode, owner and sharedLock are captured by value because the
  // returned lambda runs after this call has returned; dir and lock outlive the loop.
  auto file = [&](mode_t mode, uid_t owner, bool sharedLock) {
    return [&, mode, owner, sharedLock] {
      dir.writeFile("x.lock", "planted", 0600);
      EXPECT_EQ(::chmod(lock.c_str(), mode), 0);
      if (owner != ::geteuid()) {
        EXPECT_EQ(::chown(lock.c_str(), owner, owner), 0);
      }
      if (!sharedLock) return -1;
      // The shared flock on a descriptor kept open stands for another process holding the file.
      const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
      EXPECT_EQ(::flock(fd, LOCK_SH), 0);
      return fd;
    };
  };
  std::vector<row> rows = {
      {"nothing", [] { return -1; }, false, ""},
      {"own, 0600", file(0600, ::geteuid(), false), true, ""},
      {"own, 0400", file(0400, ::geteuid(), false), true, ""},
      {"own, 0644, held shared by another", file(0644, ::geteuid(), true), false, ""},
      {"own, 0604", file(0604, ::geteuid(), false), false, ""},
      {"link to a file", [&] { return ::symlink(target.c_str(), lock.c_str()) - 1; }, false, ""},
      {"dangling link", [&] { return ::symlink(dir.join("absent").c_str(), lock.c_str()) - 1; }, false, ""},
      {"directory", [&] { return ::mkdir(lock.c_str(), 0700) - 1; }, false, "lock " + lock + ": is a directory"},
      {"FIFO", [&] { return ::mkfifo(lock.c_str(), 0600) - 1; }, false, "lock " + lock + ": not a regular file"},
  };
  if (root) {
    rows.push_back({"another user's, 0600", file(0600, support::testing::nobodyID, false), false, ""});
    rows.push_back({"another user's, 0644, held shared", file(0644, support::testing::nobodyID, true), false, ""});
  }
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    // Clears whatever the previous row left, a directory included.
    std::filesystem::remove_all(lock);
    // Holds the planted descriptor open during lockFile and closes it when the row ends.
    fileDescriptor other(c.plant());
    Result<fileDescriptor> held = lockFile(lock, std::chrono::milliseconds(0));
    if (!c.error.empty()) {
      EXPECT_THAT(held, failsWith(c.error));
      continue;
    }
    ASSERT_OK(held);
    struct stat now {};
    ASSERT_EQ(::lstat(lock.c_str(), &now), 0);
    EXPECT_TRUE(S_ISREG(now.st_mode));
    EXPECT_EQ(now.st_uid, ::geteuid());
    // No group or other permission bits may remain on the lock file.
    EXPECT_EQ(now.st_mode & 077, 0u) << std::oct << now.st_mode;
    // Inode numbers are reused at once, so the planted file is told by its bytes.
    EXPECT_EQ(support::testing::readFile(lock), c.kept ? "planted" : "");
    // A second lock attempt from this process, with no wait, must fail as busy, showing the first
    // is actually held.
    EXPECT_THAT(lockFile(lock, std::chrono::milliseconds(0)),
                failsWith("lock " + lock + ": resource temporarily unavailable"));
  }
  EXPECT_EQ(support::testing::readFile(target), "do not touch");
  EXPECT_FALSE(support::testing::exists(dir.join("absent")));

  // A umask that leaves the owner no read access still gives a lock: the file is open already.
  std::filesystem::remove_all(lock);
  // 0477 removes the owner's read bit: the file is created 0600 & ~0477 = 0200 but the descriptor
  // is already open, so locking still works.
  umaskScope strict(0477);
  EXPECT_OK(lockFile(lock, std::chrono::milliseconds(0)));
}

// In a sticky folder another user's file or link at the lock's name cannot be replaced: the lock
// is refused at once, saying why.
TEST(Files, LockFileOfAnotherUserThatCannotBeReplacedIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant files of another user";
  tempDir dir;
  // 01777 sets the sticky bit, so nobody cannot remove root's file or link, and lockFile must
  // refuse at once with EPERM.
  ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
  const std::string file = dir.writeFile("file.lock", "", 0644), link = dir.join("link.lock");
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  const auto run = support::testing::runAsNobody([&] {
    std::string out;
    for (const std::string& p : {file, link}) {
      const auto start = std::chrono::steady_clock::now();
      Result<fileDescriptor> r = lockFile(p, std::chrono::seconds(10));
      // Each attempt must end in under a second despite the 10-second wait; a slower one is marked
      // "(slow)" and fails the comparison.
      out += (r ? "locked" : r.error().text()) + (std::chrono::steady_clock::now() - start < std::chrono::seconds(1) ? "\n" : " (slow)\n");
    }
    return out;
  });
  ASSERT_TRUE(WIFEXITED(run.Status) && WEXITSTATUS(run.Status) == 0) << run.Status;
  EXPECT_EQ(run.Text, "lock " + file + ": owned by user 0 and cannot be replaced (operation not permitted)\n" +
                          "lock " + link + ": a symbolic link and cannot be replaced (operation not permitted)\n");
}

// Replacing what cannot serve takes turns on the folder, which any user who can read it can lock:
// that wait ends when the lock's does.
TEST(Files, LockFileWaitIsBoundedWhileTheFolderIsLocked) {
  tempDir dir;
  const std::string lock = dir.join("x.lock");
  // A dangling link at the lock's name must be replaced, which requires the folder's lock.
  ASSERT_EQ(::symlink(dir.join("absent").c_str(), lock.c_str()), 0);
  fileDescriptor folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The test holds the folder's lock itself and releases it only after 3 seconds.
  ASSERT_EQ(::flock(folder.get(), LOCK_EX), 0);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ::flock(folder.get(), LOCK_UN);
  });
  const auto start = std::chrono::steady_clock::now();
  Result<fileDescriptor> r = lockFile(lock, std::chrono::milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - start;
  release.join();
  EXPECT_THAT(r, failsWith("lock " + lock + ": a symbolic link, not replaced while another process holds a lock on "
                                          "its folder"));
  // The 300 ms wait must be spent in full but end well before the release at 3 seconds.
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(2));
  // After join the folder lock is released, so the link is replaced without waiting.
  EXPECT_TRUE(lockFile(lock, std::chrono::milliseconds(0))) << "once the folder is free, the link is replaced";
}

TEST(Files, LockFileWaitsThenGivesUp) {
  umaskScope mask(022);
  tempDir dir;
  const std::string lock = dir.join("x.lock");
  Result<fileDescriptor> first = lockFile(lock, std::chrono::milliseconds(0));
  ASSERT_OK(first);
  // 0600 is expected even though umask 022 would allow 0644.
  EXPECT_EQ(fileMode(lock), 0600u);
  Result<fileDescriptor> second = lockFile(lock, std::chrono::milliseconds(100));
  ASSERT_FALSE(second);
  EXPECT_THAT(second, failsWith("lock " + lock + ": resource temporarily unavailable"));
  EXPECT_TRUE(isLockBusy(second.error()));
  // Assigning a new Result destroys the held fileDescriptor, closing it and releasing the flock.
  first = Result<fileDescriptor>(Error::make("released"));  // closes the first descriptor
  EXPECT_TRUE(lockFile(lock, std::chrono::milliseconds(0)));
}

TEST(Files, ReplacementThatCannotBeCreatedLeavesNothing) {
  tempDir dir;
  const std::string target = dir.writeFile("x", "kept", 0644);
  // Fails only the "open" step, with EIO, so the temporary file is never created.
  setFaultForTesting([](std::string_view op, const std::string&) { return op == "open" ? EIO : 0; });
  EXPECT_EQ(replaceFile(target, "new", 0600).text(), "open " + target + ".tmp: input/output error");
  // Cleared at once so later tests run without the hook.
  setFaultForTesting({});
  EXPECT_EQ(support::testing::readFile(target), "kept");
  EXPECT_FALSE(support::testing::exists(target + ".tmp"));
}

TEST(Files, CreationMaskIsReadWithoutChangingIt) {
  for (mode_t m : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    umaskScope mask(m);
    EXPECT_EQ(creationMask(), m);
    // A second read must give the same mask, so reading must leave it as it was; 0 is included
    // among the masks.
    EXPECT_EQ(creationMask(), m);
  }
}

TEST(Files, LinksIdentitiesAndInjectedFaults) {
  tempDir dir;
  const std::string a = dir.writeFile("a", "A");
  // A hard link shares device and inode with the original.
  ASSERT_FALSE(linkFile(a, dir.join("b")));
  auto ia = statFile(a), ib = statFile(dir.join("b"));
  ASSERT_TRUE(ia && ib);
  EXPECT_EQ(ia->Inode, ib->Inode);
  EXPECT_EQ(ia->Device, ib->Device);
  EXPECT_EQ(linkFile(a, dir.join("b")).text(), "link " + a + " " + dir.join("b") + ": file exists");

  ASSERT_EQ(::symlink(a.c_str(), dir.join("s").c_str()), 0);
  // statFile follows the link to a's inode; statLink describes the link itself, which has its own
  // inode and is not a regular file.
  auto followed = statFile(dir.join("s")), itself = statLink(dir.join("s"));
  ASSERT_TRUE(followed && itself);
  EXPECT_EQ(followed->Inode, ia->Inode);
  EXPECT_FALSE(followed->IsLink);
  EXPECT_TRUE(itself->IsLink);
  EXPECT_FALSE(itself->IsRegular);
  EXPECT_NE(itself->Inode, ia->Inode);

  // The hook fails only the calls it names; the file system stays untouched by those.
  setFaultForTesting([&](std::string_view op, const std::string& path) {
    // The hook fails a rename only when its first path is a, and every link, with EXDEV.
    return (op == "rename" && path == a) || op == "link" ? EXDEV : 0;
  });
  EXPECT_EQ(renameFile(a, dir.join("c")).text(), "rename " + a + " " + dir.join("c") + ": invalid cross-device link");
  EXPECT_EQ(linkFile(dir.join("b"), dir.join("d")).text(),
            "link " + dir.join("b") + " " + dir.join("d") + ": invalid cross-device link");
  // Renaming b does not match the hook, so it succeeds.
  EXPECT_FALSE(renameFile(dir.join("b"), dir.join("c")));
  setFaultForTesting({});
  // The refused rename of a left it in place, and the refused link created no d.
  EXPECT_TRUE(support::testing::exists(a));
  EXPECT_FALSE(support::testing::exists(dir.join("d")));
  EXPECT_FALSE(renameFile(a, dir.join("e")));
}

TEST(Files, PermissionDenied) {
  // Root passes permission checks, so the calls run as an unprivileged user.
  tempDir dir;
  // 0755 lets nobody traverse the test folder.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string locked = dir.join("locked");
  // 0500 gives its owner no write bit, so nobody cannot create entries in it even when it owns the
  // folder.
  ASSERT_EQ(::mkdir(locked.c_str(), 0500), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(locked.c_str(), support::testing::nobodyID, support::testing::nobodyID), 0);
  }
  // 0600 and owned by the test's user, so nobody cannot open it.
  const std::string secret = dir.writeFile("secret", "s", 0600);
  const auto run = support::testing::runAsNobody([&] {
    return replaceFile(locked + "/f", "x", 0600).text() + "|" + makeDirs(locked + "/a/b", 0700).text() + "|" +
           readFile(secret).error().text();
  });
  ASSERT_TRUE(WIFEXITED(run.Status) && WEXITSTATUS(run.Status) == 0) << run.Status;
  const std::string& got = run.Text;
  // makeDirs names "a", the first directory it failed to create.
  EXPECT_EQ(got, "open " + locked + "/f.tmp: permission denied|mkdir " + locked + "/a: permission denied|open " +
                     secret + ": permission denied");
}

TEST(Files, LinksAndExecutable) {
  tempDir dir;
  std::string real = dir.writeFile("real/f", "x");
  ASSERT_EQ(::symlink(real.c_str(), dir.join("ln").c_str()), 0);
  auto resolved = resolveLinks(dir.join("ln"));
  ASSERT_OK(resolved);
  auto realResolved = resolveLinks(real);
  ASSERT_OK(realResolved);
  // A link and its target resolve to the same path, with any links in the tempDir path resolved
  // too.
  EXPECT_EQ(*resolved, *realResolved);
  EXPECT_NE(resolved->find("/real/f"), std::string::npos);
  EXPECT_TRUE(isNotExist(resolveLinks(dir.join("nothing")).error()));

  auto exe = executablePath();
  ASSERT_OK(exe);
  EXPECT_EQ(exe->front(), '/');
  // The name is taken after the last "/", which must be the test binary's own.
  EXPECT_EQ(exe->substr(exe->rfind('/') + 1), "files_test");
}

}  // namespace
}  // namespace sarnik::files
