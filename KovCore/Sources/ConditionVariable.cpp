/*
 * Wraps a POSIX condition variable bound to a caller-supplied critical section, whose mutex each
 * wait releases and takes back. Timed waits measure their deadline on the monotonic clock, so
 * changes to wall time neither shorten nor stretch them. The debug name and the file and line
 * arguments are accepted but ignored.
 */
#include "KovCore/Headers/ConditionVariable.h"

#include <cerrno>
#include <ctime>
#include <system_error>

namespace Kovan
{
  TConditionVariable::TConditionVariable(CSHandle::TCriticalSection& parAssociatedCriticalSection, const char* parDebugName,
                                         unsigned parTimeoutMillisec)
    : FAssociatedCriticalSection(parAssociatedCriticalSection), FTimeoutMillisec(parTimeoutMillisec)
  {
    (void)parDebugName;
    pthread_condattr_t attributes;
    int error = pthread_condattr_init(&attributes);
    if (error != 0)
      throw std::system_error(error, std::generic_category(), "pthread_condattr_init");
    // If setting the clock fails, the condition is never initialized and the error is reported
    // under the pthread_cond_init tag. The attributes are destroyed first in either case.
    error = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    if (error == 0)
      error = pthread_cond_init(&FSystemCondition, &attributes);
    pthread_condattr_destroy(&attributes);
    if (error != 0)
      throw std::system_error(error, std::generic_category(), "pthread_cond_init");
  }

  TConditionVariable::~TConditionVariable() { pthread_cond_destroy(&FSystemCondition); }

  void TConditionVariable::Wake() { pthread_cond_signal(&FSystemCondition); }
  void TConditionVariable::WakeAll() { pthread_cond_broadcast(&FSystemCondition); }

  void TConditionVariable::Wait(const char* parFile, int parLine)
  {
    (void)parFile;
    (void)parLine;
    pthread_cond_wait(&FSystemCondition, FAssociatedCriticalSection._SystemCriticalSection());
  }

  bool TConditionVariable::Wait_ReturnTimeout(unsigned parMillisecs, const char* parFile, int parLine)
  {
    (void)parFile;
    (void)parLine;
    // The deadline uses the clock set at construction, because pthread_cond_timedwait reads its
    // absolute time against the condition's own clock.
    const timespec deadline = DeadlineFromNow(CLOCK_MONOTONIC, parMillisecs);
    // True only on timeout; a signal, a spurious wakeup or any other error gives false.
    return pthread_cond_timedwait(&FSystemCondition, FAssociatedCriticalSection._SystemCriticalSection(), &deadline) == ETIMEDOUT;
  }
}
