// Loaded into the node with LD_PRELOAD by the update race tests: the process has been started
// from its executable, but its main has not run yet. The constructor says so by creating one file
// and waits for another, so a test can replace the executable under a run that already started it.
//
//   SARNIK_HOLD_REACHED  a file created once the process is held
//   SARNIK_HOLD_UNTIL    the file whose appearance lets the process go on; after 10 s it goes
//                        on anyway, so that a test that never releases it fails instead of hanging
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

__attribute__((constructor)) static void holdBeforeMain(void) {
  const char* reached = getenv("SARNIK_HOLD_REACHED");
  const char* until = getenv("SARNIK_HOLD_UNTIL");
  if (until == NULL) return;
  if (reached != NULL) {
    int fd = open(reached, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
  }
  struct timespec now, deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += 10;
  const struct timespec step = {0, 200 * 1000};
  while (access(until, F_OK) != 0) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec)) return;
    nanosleep(&step, NULL);
  }
}
