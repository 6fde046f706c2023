// Loaded into the node with LD_PRELOAD by the update race tests: every rename, link and unlink of
// a name in one folder (the node's executable folder) sleeps first, so that the moments between
// the steps of a replacement last long enough for a watcher to look and for a kill to land.
// Everything else passes straight through.
//
//   SARNIK_SLOW_FOLDER     the folder, as an absolute path without a trailing slash
//   SARNIK_SLOW_US         microseconds of sleep per call (default 5000)
//   SARNIK_SLOW_MARK       a file created at the first slowed call, so the test knows the library
//                          was loaded and saw the folder's names
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>

#include "tests/blackbox/testing/preload.h"

// Whether `path` (relative to the directory dirFd, as the *at calls take it) names an entry
// directly in the watched folder.
static int inWatchedFolder(int dirFd, const char* path) {
  const char* folder = getenv("SARNIK_SLOW_FOLDER");
  if (folder == NULL || path == NULL) return 0;
  char full[PATH_MAX * 2];
  if (path[0] == '/') {
    snprintf(full, sizeof full, "%s", path);
  } else {
    char base[PATH_MAX];
    if (dirFd == AT_FDCWD) {
      if (getcwd(base, sizeof base) == NULL) return 0;
    } else {
      char link[64];
      snprintf(link, sizeof link, "/proc/self/fd/%d", dirFd);
      ssize_t n = readlink(link, base, sizeof base - 1);
      if (n < 0) return 0;
      base[n] = '\0';
    }
    snprintf(full, sizeof full, "%s/%s", base, path);
  }
  const char* slash = strrchr(full, '/');
  size_t len = strlen(folder);
  return slash != NULL && (size_t)(slash - full) == len && strncmp(full, folder, len) == 0;
}

static void slowDown(void) { sleepAndMark("SARNIK_SLOW_US", 5000, "SARNIK_SLOW_MARK"); }

int rename(const char* from, const char* to) {
  typedef int (*fn)(const char*, const char*);
  NEXT("rename", fn);
  if (inWatchedFolder(AT_FDCWD, from) || inWatchedFolder(AT_FDCWD, to)) slowDown();
  return next(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  typedef int (*fn)(int, const char*, int, const char*);
  NEXT("renameat", fn);
  if (inWatchedFolder(fromDir, from) || inWatchedFolder(toDir, to)) slowDown();
  return next(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
  typedef int (*fn)(int, const char*, int, const char*, unsigned int);
  NEXT("renameat2", fn);
  if (inWatchedFolder(fromDir, from) || inWatchedFolder(toDir, to)) slowDown();
  return next(fromDir, from, toDir, to, flags);
}

int link(const char* existing, const char* newPath) {
  typedef int (*fn)(const char*, const char*);
  NEXT("link", fn);
  if (inWatchedFolder(AT_FDCWD, existing) || inWatchedFolder(AT_FDCWD, newPath)) slowDown();
  return next(existing, newPath);
}

int linkat(int fromDir, const char* existing, int toDir, const char* newPath, int flags) {
  typedef int (*fn)(int, const char*, int, const char*, int);
  NEXT("linkat", fn);
  if (inWatchedFolder(fromDir, existing) || inWatchedFolder(toDir, newPath)) slowDown();
  return next(fromDir, existing, toDir, newPath, flags);
}

int unlink(const char* path) {
  typedef int (*fn)(const char*);
  NEXT("unlink", fn);
  if (inWatchedFolder(AT_FDCWD, path)) slowDown();
  return next(path);
}

int unlinkat(int dir, const char* path, int flags) {
  typedef int (*fn)(int, const char*, int);
  NEXT("unlinkat", fn);
  if (inWatchedFolder(dir, path)) slowDown();
  return next(dir, path, flags);
}
