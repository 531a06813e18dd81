// The core library's threads. Every thread the library starts goes through
// CreatePThread, which numbers it from the core thread-id counter, names it and
// asks for real-time priority where the system allows it. TThread runs a plain
// routine; TRunnableObject runs its own body inside the core's per-thread start-up
// and clean-up and turns an escaping exception into a report.
#pragma once
#include <cstdint>
#include <pthread.h>
#include "KovCore/Headers/NonCopyable.h"
#include "KovCore/Headers/SynchronizationEvent.h"

namespace Kovan
{
  using TThreadHandle = pthread_t;
  using TThreadId = uint32_t;

  namespace KovThreadPriority
  {
    // A lower value is more urgent.
    enum Type
    {
      TimeCritical = 0,
      Higher = 1,
      High = 2,
      Normal = 3,
      Low = 4,
      Lower = 5,
      Idle = 6,
      Count = 7,
    };

    // Moves a running thread to SCHED_FIFO at the priority's level; false when the
    // system refuses (no real-time privilege).
    bool SetKovThreadPriority(TThreadHandle parThreadHandle, Type parPriority);
  }

  using TThreadRoutine = void* (*)(void*);

  // The SCHED_FIFO level of a priority: min + (max - min) x (7 - p) / 7.
  int GetPOSIXThreadPriority(KovThreadPriority::Type parPriority);
  KovThreadPriority::Type MainThreadPriority();
  // Logical processors in the calling process's affinity mask (at most 1024 looked at).
  uint64_t RetrieveLogicalCoreCountEnabledForProcess();
  // Single precision on the x87 unit (bits 8 and 9 of the control word cleared);
  // nothing off x86. The flag changes nothing.
  void EnsureThreadFPUInCorrectState(bool parFlag = true);

  // Starts a thread on parRoutine(parParam) after drawing its id into outThreadId.
  // The name is copied (the system keeps 15 characters). Real-time scheduling is
  // asked for; when the system does not permit it the thread starts with the default
  // policy and one line on standard error says so. parJoinEvent, when not null, is
  // set once the routine returned. Throws std::system_error when no thread starts.
  TThreadHandle CreatePThread(TThreadId& outThreadId, TThreadRoutine parRoutine, void* parParam, KovThreadPriority::Type parPriority,
                              uint32_t parStackSize, const char* parThreadName, TSynchronizationEvent* parJoinEvent);

  // The stack size a request gives: the system default unless the request exceeds it.
  size_t EffectiveThreadStackSize(uint32_t parRequestedSize);

  class TThread : public Meta::NonCopyable
  {
  public:
    TThread();
    virtual ~TThread();

    // Runs parRoutine(this) at Normal priority with a 64 KiB stack, named "To be named".
    void StartThread(TThreadRoutine parRoutine);
    void StartThread(TThreadRoutine parRoutine, void* parParameter, KovThreadPriority::Type parPriority, uint32_t parStackSize,
                     const char* parThreadName);

    // Joins the thread and waits for its routine's end; returns at once without a thread.
    void Wait();
    void Join() { Wait(); }
    bool IsValid() const { return FThreadID != 0; }
    bool IsRunning() const { return FIsRunning; }
    void SetFinished() { FIsRunning = false; }
    // Forgets the thread without touching it.
    void Invalidate() { FThreadID = 0; }

    TThreadHandle FThreadHandle{};
    TThreadId FThreadID = 0;
    TSynchronizationEvent FJoinEvent;
    bool FIsRunning = false;
  };

  class TRunnableObject : public Meta::NonCopyable
  {
  public:
    static constexpr uint32_t defaultStackSize = 65536;

    TRunnableObject();
    virtual ~TRunnableObject();
    virtual void VirtualRun() = 0;

    // Starts the body on a new thread; returns its id.
    TThreadId Start(KovThreadPriority::Type parPriority = KovThreadPriority::Normal, uint32_t parStackSize = defaultStackSize,
                    const char* parThreadName = "Runnable");
    // Marks the object stopped, joins the thread; returns pthread_join's result.
    int Join();
    bool Wait();
    // Runs the body here, inside the core's per-thread start-up and clean-up.
    void OnLaunch();

    bool Running() const { return FRunning; }
    bool Stopped() const { return FStopped; }
    TThreadId ThreadID() const { return FThreadID; }
    bool IsValid() const { return FThreadID != 0; }
    void Invalidate() { FThreadID = 0; }
    // What the thread's routine returned (1 after a report); valid after Join.
    uintptr_t ExitValue() const { return FExitValue; }

    TThreadHandle FThreadHandle{};
    TThreadId FThreadID = 0;
    TSynchronizationEvent FJoinEvent;
    TThreadId FCreatorId;
    volatile bool FRunning = false;
    volatile bool FStopped = false;

  private:
    static void* RunnableEntry_(void* parSelf);
    uintptr_t FExitValue = 0;
  };
}
