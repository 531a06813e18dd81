// TBasicThread: the base of long-lived worker threads. It owns a wake-up event and a
// termination flag; the subclass's Loop waits on the event and returns once the
// flag is set. An exception escaping Loop is reported with a forced-quit dialog.
#pragma once
#include <atomic>
#include <cstdint>
#include "KovCore/Headers/CriticalSection.h"
#include "KovCore/Headers/Thread.h"

namespace Kovan
{
  class TBasicThread : public Meta::NonCopyable
  {
  public:
    // Starts nothing: the subclass calls AfterCreate once it is fully built.
    TBasicThread(KovThreadPriority::Type parPriority, uint32_t parStackSize);
    virtual ~TBasicThread();

    virtual void Loop() = 0;

    // Starts the thread on Loop. Throws std::system_error when no thread starts.
    void AfterCreate(const char* parThreadName);
    // Sets the termination flag, wakes the thread and joins it.
    void Terminate();
    // Waits for the event; true once termination was asked.
    bool WaitForEvent_ReturnIfTerminated();
    bool TimedWaitForEvent_ReturnIfTerminated(unsigned parTimeOutInMs);
    void SetEventActivate() { FSignaled.Set(); }
    // True on this object's own thread.
    bool CorrectThreadAccess() const;
    TThreadId ThreadId() const { return FThread.FThreadID; }

    TThread FThread;
    KovThreadPriority::Type FPriority;
    TSynchronizationEvent FSignaled;
    std::atomic<bool> FMustTerminate{false};
    CSHandle::TCriticalSection FCSection;
    uint32_t FStackSize;
    bool FAfterCreateDone = false;

  private:
    static void* BasicEntry_(void* parSelf);
  };
}
