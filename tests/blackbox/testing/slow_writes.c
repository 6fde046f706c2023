// Loaded into the node with LD_PRELOAD by the crash-safety test: write(), fsync() and rename()
// on the credential file and its temporary file sleep first, so that a kill at a random moment
// often lands in the middle of a rewrite. Everything else passes straight through.
//
//   SARNIK_SLOW_WRITES_US  microseconds of sleep per call (default 3000)
//   SARNIK_SLOW_WRITES_MARK  a file created at the first slowed call, so the test knows the
//                            shim was loaded and saw the credential paths
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>

#include "tests/blackbox/testing/preload.h"

static const char watched[] = "node.json";

static int isWatchedPath(const char* path) { return path != NULL && strstr(path, watched) != NULL; }

static int isWatchedDescriptor(int fd) {
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 0) return 0;
  target[n] = '\0';
  return strstr(target, watched) != NULL;
}

static void slowDown(void) { sleepAndMark("SARNIK_SLOW_WRITES_US", 3000, "SARNIK_SLOW_WRITES_MARK"); }

ssize_t write(int fd, const void* buf, size_t count) {
  typedef ssize_t (*writeFn)(int, const void*, size_t);
  NEXT("write", writeFn);
  if (isWatchedDescriptor(fd)) slowDown();
  return next(fd, buf, count);
}

int fsync(int fd) {
  typedef int (*fsyncFn)(int);
  NEXT("fsync", fsyncFn);
  if (isWatchedDescriptor(fd)) slowDown();
  return next(fd);
}

int rename(const char* from, const char* to) {
  typedef int (*renameFn)(const char*, const char*);
  NEXT("rename", renameFn);
  if (isWatchedPath(from) || isWatchedPath(to)) slowDown();
  return next(from, to);
}
