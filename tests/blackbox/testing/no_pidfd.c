// Runs a program as on a kernel without pidfd_open (before 5.3): a seccomp filter makes the call
// fail with ENOSYS, then the program replaces this one. Works for a static executable too.
//
//   sarnik_no_pidfd PROGRAM [ARG...]
#include <stdio.h>
#include <unistd.h>

#include "tests/support/deny_pidfd.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    fputs("usage: sarnik_no_pidfd PROGRAM [ARG...]\n", stderr);
    return 2;
  }
  if (!denyPidfdOpen()) {
    perror("sarnik_no_pidfd: seccomp");
    return 125;
  }
  execv(argv[1], argv + 1);
  perror("sarnik_no_pidfd: exec");
  return 126;
}
