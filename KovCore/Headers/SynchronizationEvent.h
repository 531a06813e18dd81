// An event that threads wait on until another sets it: a manual-reset event stays
// set and releases every waiter until reset, an auto-reset event releases one
// waiter and clears itself. Timed waits run on the monotonic clock.
#pragma once
#include <pthread.h>
#include "KovCore/Headers/NonCopyable.h"

namespace Kovan
{
  namespace Synchronization
  {
    enum TResetType
    {
      MANUAL_RESET = 0,
      AUTO_RESET = 1,
    };
  }

  class TSynchronizationEvent : public Meta::NonCopyable
  {
  public:
    // Throws std::system_error when the system refuses the mutex or the condition.
    TSynchronizationEvent(Synchronization::TResetType parResetType, bool parInitialState);
    ~TSynchronizationEvent();

    void Set();
    void Reset();
    // Returns once the event is set; an auto-reset event is cleared on the way out.
    void Wait() const;
    // As Wait, giving up parTimeOutInMs after the call: true when signalled, false on
    // time-out (the state is then left as it was).
    bool TimedWait(unsigned parTimeOutInMs) const;
    // Whether the event is set, waiting up to 1 ms; clears an auto-reset event that was.
    bool Value() const { return TimedWait(1); }

  private:
    // Waits change the state, yet waiting is a reading operation for the callers.
    mutable pthread_mutex_t FMutex;
    mutable pthread_cond_t FEvent;
    const Synchronization::TResetType FResetType;
    mutable bool FSignaled;
  };
}
