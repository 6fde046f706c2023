// What the preloaded libraries of the black-box tests share: the C library's own definition of a
// call they wrap, and a sleep that leaves a mark the first time.
#pragma once
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

// The next definition of a symbol (the C library's), looked up once. dlsym answers with an object
// pointer; copying its bytes is the conversion POSIX allows and ISO C does not spell.
#define NEXT(name, type)                  \
  static type next;                       \
  if (next == NULL) {                     \
    void* found = dlsym(RTLD_NEXT, name); \
    memcpy(&next, &found, sizeof found);  \
  }

// Sleeps for the microseconds the variable usVar names (else defaultUs). The first call creates
// the file markVar names, so that a test knows the library was loaded and saw what it watches.
static inline void sleepAndMark(const char* usVar, long defaultUs, const char* markVar) {
  static int marked;
  const char* us = getenv(usVar);
  long delay = us != NULL ? atol(us) : defaultUs;
  if (!marked) {
    marked = 1;
    const char* mark = getenv(markVar);
    if (mark != NULL) {
      int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) close(fd);
    }
  }
  struct timespec ts = {delay / 1000000, (delay % 1000000) * 1000};
  nanosleep(&ts, NULL);
}
