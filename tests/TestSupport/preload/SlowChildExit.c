/* Preloaded into a server under test: every process forked from the one it
 * was loaded into waits KOV_SLOW_CHILD_EXIT_MS milliseconds in _exit before it
 * ends, so that a test can stop a child between its last word and its end,
 * as a signal from outside or a debugger may. The server itself ends as it
 * would. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

typedef void (*TExit_)(int);

static pid_t gLoadedInto_;

__attribute__((constructor)) static void Loaded_(void) { gLoadedInto_ = getpid(); }

void _exit(int parStatus)
{
  const char* wait = getenv("KOV_SLOW_CHILD_EXIT_MS");
  if (wait != NULL && getpid() != gLoadedInto_)
  {
    const long ms = strtol(wait, NULL, 10);
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (ms > 0 && nanosleep(&left, &left) != 0)
    {
    }
  }
  TExit_ next = (TExit_)dlsym(RTLD_NEXT, "_exit");
  if (next != NULL)
    next(parStatus);
  _Exit(parStatus);
}
