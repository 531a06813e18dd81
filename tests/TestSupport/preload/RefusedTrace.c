/* Preloaded into a test program: every attach (PTRACE_ATTACH, PTRACE_SEIZE)
 * is refused with EPERM, as where Yama's ptrace_scope or a container's profile
 * lets no debugger attach; every other request goes on to the C library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stddef.h>
#include <sys/ptrace.h>
#include <sys/types.h>

typedef long (*TPtrace_)(enum __ptrace_request, pid_t, void*, void*);

long ptrace(enum __ptrace_request parRequest, ...)
{
  va_list arguments;
  va_start(arguments, parRequest);
  const pid_t pid = va_arg(arguments, pid_t);
  void* const address = va_arg(arguments, void*);
  void* const data = va_arg(arguments, void*);
  va_end(arguments);
  if (parRequest == PTRACE_ATTACH || parRequest == PTRACE_SEIZE)
  {
    errno = EPERM;
    return -1;
  }
  const TPtrace_ next = (TPtrace_)dlsym(RTLD_NEXT, "ptrace");
  if (next == NULL)
  {
    errno = ENOSYS;
    return -1;
  }
  return next(parRequest, pid, address, data);
}
