// Loaded into the node with LD_PRELOAD by the update tests: every hard link is refused with EPERM,
// as on a file system without them or under fs.protected_hardlinks. Everything else passes
// straight through.
//
//   SARNIK_NO_LINKS_MARK   a file created at the first refused call, so the test knows the library
//                          was loaded and saw a link
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

static int refuse(void) {
  static int marked;
  const char* mark = getenv("SARNIK_NO_LINKS_MARK");
  if (!marked && mark != NULL) {
    marked = 1;
    int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
  }
  errno = EPERM;
  return -1;
}

int link(const char* existing, const char* newPath) {
  (void)existing;
  (void)newPath;
  return refuse();
}

int linkat(int fromDir, const char* existing, int toDir, const char* newPath, int flags) {
  (void)fromDir;
  (void)existing;
  (void)toDir;
  (void)newPath;
  (void)flags;
  return refuse();
}
