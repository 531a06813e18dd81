// A condition variable tied to one core critical section: the waiter holds the
// section, the wait releases it and takes it back. Timed waits run on the
// monotonic clock, so a change of the wall clock neither shortens nor stretches them.
#pragma once
#include <cstdint>
#include <pthread.h>
#include "KovCore/Headers/CriticalSection.h"

namespace Kovan
{
  class TConditionVariable : public Meta::NonCopyable
  {
  public:
    static constexpr uint32_t FDefTimeoutMillisec = 30000;

    // The name is not used. Throws std::system_error when the system refuses the condition.
    TConditionVariable(CSHandle::TCriticalSection& parAssociatedCriticalSection, const char* parDebugName = nullptr,
                       unsigned parTimeoutMillisec = FDefTimeoutMillisec);
    ~TConditionVariable();

    void Wake();
    void WakeAll();
    // The caller holds the associated section, once (the wait releases one level).
    // Wake-ups may be spurious: wait in a loop on the awaited condition.
    void Wait(const char* parFile = nullptr, int parLine = 0);
    // The same, at most parMillisecs from the call; true when it timed out.
    bool Wait_ReturnTimeout(unsigned parMillisecs, const char* parFile = nullptr, int parLine = 0);

    void ReportUnusuallyLongWait() {}
    static void InitConditionVariableFuncsIFP_Once() {}

    uint32_t TimeoutMillisec() const { return FTimeoutMillisec; }

    pthread_cond_t FSystemCondition;
    CSHandle::TCriticalSection& FAssociatedCriticalSection;
    uint32_t FTimeoutMillisec;
  };
}
