/*
 * Implements an event on top of a mutex and a condition variable tied to the monotonic clock. Set
 * raises a flag and wakes one waiter for auto-reset or every waiter for manual-reset, and Reset
 * lowers the flag. Wait and TimedWait block until the flag is raised. Auto-reset waiters lower the
 * flag as they leave, so one Set releases one waiter. Every call touches the flag only while
 * holding the same mutex.
 */
#include "KovCore/Headers/SynchronizationEvent.h"

#include <cerrno>
#include <system_error>

#include "KovCore/Headers/ConditionVariable.h"
#include "KovCore/Headers/CriticalSection.h"

namespace Kovan
{
  TSynchronizationEvent::TSynchronizationEvent(Synchronization::TResetType parResetType, bool parInitialState)
    : FResetType(parResetType), FSignaled(parInitialState)
  {
    InitRecursivePriorityInheritingMutex(&FMutex);
    pthread_condattr_t attributes;
    int error = pthread_condattr_init(&attributes);
    if (error == 0)
    {
      // The condition must use the same clock that TimedWait passes to DeadlineFromNow, or its
      // absolute deadline would be read against the wrong time base.
      error = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
      if (error == 0)
        error = pthread_cond_init(&FEvent, &attributes);
      pthread_condattr_destroy(&attributes);
    }
    // A constructor that throws gets no destructor call, so the mutex made above is released here
    // by hand.
    if (error != 0)
    {
      pthread_mutex_destroy(&FMutex);
      throw std::system_error(error, std::generic_category(), "pthread_cond_init");
    }
  }

  TSynchronizationEvent::~TSynchronizationEvent()
  {
    pthread_cond_destroy(&FEvent);
    pthread_mutex_destroy(&FMutex);
  }

  void TSynchronizationEvent::Set()
  {
    pthread_mutex_lock(&FMutex);
    FSignaled = true;
    if (FResetType == Synchronization::MANUAL_RESET)
      pthread_cond_broadcast(&FEvent);
    else
      pthread_cond_signal(&FEvent);
    pthread_mutex_unlock(&FMutex);
  }

  void TSynchronizationEvent::Reset()
  {
    pthread_mutex_lock(&FMutex);
    FSignaled = false;
    pthread_mutex_unlock(&FMutex);
  }

  void TSynchronizationEvent::Wait() const
  {
    pthread_mutex_lock(&FMutex);
    // The loop absorbs spurious wakeups and wakeups where another auto-reset waiter took the flag
    // first.
    while (!FSignaled)
      pthread_cond_wait(&FEvent, &FMutex);
    if (FResetType == Synchronization::AUTO_RESET)
      FSignaled = false;
    pthread_mutex_unlock(&FMutex);
  }

  bool TSynchronizationEvent::TimedWait(unsigned parTimeOutInMs) const
  {
    const timespec deadline = DeadlineFromNow(CLOCK_MONOTONIC, parTimeOutInMs);
    pthread_mutex_lock(&FMutex);
    while (!FSignaled)
    {
      // After a timeout the flag is read once more, so a Set that lands just before the deadline
      // still counts as success.
      if (pthread_cond_timedwait(&FEvent, &FMutex, &deadline) == ETIMEDOUT)
        break;
    }
    const bool signaled = FSignaled;
    if (signaled && FResetType == Synchronization::AUTO_RESET)
      FSignaled = false;
    pthread_mutex_unlock(&FMutex);
    return signaled;
  }
}
