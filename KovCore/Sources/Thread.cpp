/*
 * Creates POSIX threads. CreatePThread asks for SCHED_FIFO at a priority mapped from the Kov
 * scale, draws a new thread id, and passes a heap start record to StartPThreadWrapper_. That
 * wrapper stores the id in TLS, names the thread, runs the routine and sets the optional join
 * event. If the real-time policy is refused with EPERM, the process logs one line and creation is
 * retried with inherited scheduling. TThread and TRunnableObject both store the id and handle,
 * join in Wait or Join, and detach in their destructor when the id is still nonzero.
 * TRunnableObject runs VirtualRun between per-thread core start-up and clean-up, and turns an
 * uncaught exception into an assertion, a dialog and exit value 1.
 */
#include "KovCore/Headers/Thread.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sched.h>
#include <system_error>

#include "KovCore/Headers/Assertion.h"
#include "KovCore/Headers/Exception.h"
#include "KovCore/Headers/KovCoreThread.h"
#include "KovCore/Headers/MessageDlg.h"
#include "KovCore/Headers/ThreadIdFuncs.h"

namespace Kovan
{
  namespace
  {
    // Owned by the new thread once it runs; the name is a copy, so a caller's
    // temporary text may die as soon as CreatePThread returns.
    struct TThreadStartRecord_
    {
      TThreadRoutine FRoutine;
      void* FParam;
      TThreadId FThreadId;
      // Sixteen bytes matches the Linux limit for thread names, terminator included.
      char FName[16];
      TSynchronizationEvent* FJoinEvent;
    };

    void* StartPThreadWrapper_(void* parRecord)
    {
      TThreadStartRecord_* record = static_cast<TThreadStartRecord_*>(parRecord);
      // The id goes into TLS before the routine runs, so GetCurrentThreadIdFromTls on this thread
      // returns the drawn id instead of drawing another.
      SetCurrentThreadIdInTls(record->FThreadId);
      pthread_setname_np(pthread_self(), record->FName);
      TThreadRoutine routine = record->FRoutine;
      void* param = record->FParam;
      TSynchronizationEvent* joinEvent = record->FJoinEvent;
      // Freed before the routine runs: a routine that never returns leaks nothing.
      delete record;
      void* result = routine(param);
      // The event is set only after the routine has returned, so a thread woken by it knows the
      // routine has finished.
      if (joinEvent != nullptr)
        joinEvent->Set();
      return result;
    }

    struct TFifoBounds_
    {
      int FMin;
      int FMax;
    };
    const TFifoBounds_& FifoBounds_()
    {
      // The bounds are fetched once, on first use, under the language's thread-safe static
      // initialisation.
      static const TFifoBounds_ bounds{sched_get_priority_min(SCHED_FIFO), sched_get_priority_max(SCHED_FIFO)};
      return bounds;
    }

    std::atomic<bool> sFifoRefusalLogged_{false};
    void LogFifoRefusalOnce_(int parError)
    {
      // exchange lets only the first refusal in the process print, even when several threads are
      // refused at once.
      if (!sFifoRefusalLogged_.exchange(true))
        std::fprintf(stderr, "Real-time thread priority not permitted (%s): threads start with the default scheduling policy\n",
                     std::strerror(parError));
    }

    // Keeps the per-thread core clean-up paired with a completed start-up, whatever way the body ends.
    struct TThreadCoreScope_
    {
      TThreadCoreScope_() { KovCore_StartupThread(); }
      ~TThreadCoreScope_() { KovCore_CleanupThread(); }
      TThreadCoreScope_(const TThreadCoreScope_&) = delete;
      TThreadCoreScope_& operator=(const TThreadCoreScope_&) = delete;
    };

    constexpr const char* THREAD_SOURCE_ = "KovCore/Sources/Thread";
  }

  int GetPOSIXThreadPriority(KovThreadPriority::Type parPriority)
  {
    const TFifoBounds_& bounds = FifoBounds_();
    // The mapping is linear and inverted. Priority 7 gives FMin and 0 gives FMax. With Linux's
    // FIFO range 1..99, a priority of 3 gives 1 + 98*4/7 = 57, because integer division comes
    // after the multiply.
    return bounds.FMin + (bounds.FMax - bounds.FMin) * (7 - int(parPriority)) / 7;
  }

  bool KovThreadPriority::SetKovThreadPriority(TThreadHandle parThreadHandle, Type parPriority)
  {
    sched_param param{};
    param.sched_priority = GetPOSIXThreadPriority(parPriority);
    // Unlike CreatePThread, this has no fallback, so a refused policy simply yields false.
    return pthread_setschedparam(parThreadHandle, SCHED_FIFO, &param) == 0;
  }

  KovThreadPriority::Type MainThreadPriority() { return KovThreadPriority::Higher; }

  uint64_t RetrieveLogicalCoreCountEnabledForProcess()
  {
    // The set is sized for 1024 CPUs. The result is 1 if the set cannot be allocated and 0 if the
    // affinity query fails.
    cpu_set_t* set = CPU_ALLOC(1024);
    if (set == nullptr)
      return 1;
    const size_t bytes = CPU_ALLOC_SIZE(1024);
    CPU_ZERO_S(bytes, set);
    uint64_t count = 0;
    if (sched_getaffinity(0, bytes, set) == 0)
      count = uint64_t(CPU_COUNT_S(bytes, set));
    CPU_FREE(set);
    return count;
  }

  void EnsureThreadFPUInCorrectState(bool)
  {
#if defined(__x86_64__) || defined(__i386__)
    unsigned short controlWord = 0;
    __asm__ __volatile__("fnstcw %0" : "=m"(controlWord));
    // Clearing bits 8 and 9 of the x87 control word sets its precision-control field to single
    // precision. The bool argument is ignored, and other architectures do nothing.
    controlWord &= static_cast<unsigned short>(~0x0300u);
    __asm__ __volatile__("fldcw %0" : : "m"(controlWord));
#endif
  }

  size_t EffectiveThreadStackSize(uint32_t parRequestedSize)
  {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    size_t defaultSize = 0;
    pthread_attr_getstacksize(&attr, &defaultSize);
    pthread_attr_destroy(&attr);
    // A request below the platform default is ignored, never shrinking the stack.
    return parRequestedSize > defaultSize ? size_t(parRequestedSize) : defaultSize;
  }

  TThreadHandle CreatePThread(TThreadId& outThreadId, TThreadRoutine parRoutine, void* parParam, KovThreadPriority::Type parPriority,
                              uint32_t parStackSize, const char* parThreadName, TSynchronizationEvent* parJoinEvent)
  {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    sched_param param{};
    param.sched_priority = GetPOSIXThreadPriority(parPriority);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    pthread_attr_setschedparam(&attr, &param);
    size_t defaultSize = 0;
    pthread_attr_getstacksize(&attr, &defaultSize);
    // As in EffectiveThreadStackSize, only a size above the default is applied.
    if (parStackSize > defaultSize)
      pthread_attr_setstacksize(&attr, parStackSize);

    const TThreadId id = DrawNewThreadId();
    outThreadId = id;
    // Once pthread_create succeeds, the new thread owns and frees the record. Only a failed
    // creation deletes it here.
    TThreadStartRecord_* record = new TThreadStartRecord_{parRoutine, parParam, id, {}, parJoinEvent};
    if (parThreadName != nullptr)
      std::strncpy(record->FName, parThreadName, sizeof(record->FName) - 1);

    pthread_t handle{};
    int error = pthread_create(&handle, &attr, &StartPThreadWrapper_, record);
    // EPERM means the explicit FIFO request was refused. Inheriting the creator's scheduling drops
    // both the requested policy and the priority.
    if (error == EPERM)
    {
      LogFifoRefusalOnce_(error);
      pthread_attr_setinheritsched(&attr, PTHREAD_INHERIT_SCHED);
      error = pthread_create(&handle, &attr, &StartPThreadWrapper_, record);
    }
    pthread_attr_destroy(&attr);
    if (error != 0)
    {
      delete record;
      // The id is cleared so that owners treating 0 as no thread, such as the destructors below,
      // skip the detach.
      outThreadId = 0;
      throw std::system_error(error, std::generic_category(), "pthread_create");
    }
    return handle;
  }

  // TThread

  TThread::TThread() : FJoinEvent(Synchronization::AUTO_RESET, false) {}

  TThread::~TThread()
  {
    if (FThreadID != 0)
      pthread_detach(FThreadHandle);
  }

  void TThread::StartThread(TThreadRoutine parRoutine)
  {
    // 65536 bytes takes effect only where it exceeds the default stack size.
    StartThread(parRoutine, this, KovThreadPriority::Normal, 65536, "To be named");
  }

  void TThread::StartThread(TThreadRoutine parRoutine, void* parParameter, KovThreadPriority::Type parPriority, uint32_t parStackSize,
                            const char* parThreadName)
  {
    // The id is written before the thread starts, so the thread itself can read it.
    FIsRunning = true;
    try
    {
      FThreadHandle = CreatePThread(FThreadID, parRoutine, parParameter, parPriority, parStackSize, parThreadName, &FJoinEvent);
    }
    catch (...)
    {
      // The running flag is restored before the exception continues to the caller.
      FIsRunning = false;
      throw;
    }
  }

  void TThread::Wait()
  {
    if (FThreadID == 0)
      return;
    // The join runs first, so by the time FJoinEvent.Wait is reached the wrapper has already set
    // the event and the wait returns at once. Because the event is auto-reset, this also lowers
    // the flag for the next start.
    pthread_join(FThreadHandle, nullptr);
    FThreadID = 0;
    FJoinEvent.Wait();
  }

  // TRunnableObject

  TRunnableObject::TRunnableObject() : FJoinEvent(Synchronization::AUTO_RESET, false), FCreatorId(GetCurrentThreadIdFromTls()) {}

  TRunnableObject::~TRunnableObject()
  {
    if (FThreadID != 0)
      pthread_detach(FThreadHandle);
  }

  TThreadId TRunnableObject::Start(KovThreadPriority::Type parPriority, uint32_t parStackSize, const char* parThreadName)
  {
    FRunning = true;
    try
    {
      FThreadHandle = CreatePThread(FThreadID, &RunnableEntry_, this, parPriority, parStackSize, parThreadName, nullptr);
    }
    catch (...)
    {
      FRunning = false;
      throw;
    }
    return FThreadID;
  }

  int TRunnableObject::Join()
  {
    FStopped = true;
    void* result = nullptr;
    const int error = pthread_join(FThreadHandle, &result);
    // The exit value is stored only after a successful join, and the pthread error code goes back
    // to the caller.
    if (error == 0)
      FExitValue = reinterpret_cast<uintptr_t>(result);
    FThreadID = 0;
    return error;
  }

  bool TRunnableObject::Wait()
  {
    void* result = nullptr;
    // Unlike Join, this ignores a join failure and always returns true.
    if (pthread_join(FThreadHandle, &result) == 0)
      FExitValue = reinterpret_cast<uintptr_t>(result);
    FThreadID = 0;
    return true;
  }

  // VirtualRun runs on the calling thread, with the same core scope as a started thread but with
  // no exception handling.
  void TRunnableObject::OnLaunch()
  {
    TThreadCoreScope_ scope;
    VirtualRun();
    FRunning = false;
  }

  void* TRunnableObject::RunnableEntry_(void* parSelf)
  {
    TRunnableObject* self = static_cast<TRunnableObject*>(parSelf);
    try
    {
      // The scope lives inside the try, so core clean-up runs before any catch handler below.
      TThreadCoreScope_ scope;
      self->VirtualRun();
      self->FRunning = false;
      return nullptr;
    }
    catch (const EException& e)
    {
      AssertFinalFailed(THREAD_SOURCE_, 37, "false", e.what(), false);
      TKovDialogHelper at(nullptr, 39, 1, 8, "Erreur critique !", false);
      at("Uncatched EException : %1\n%2", e.what(), "");
    }
    catch (const std::bad_alloc&)
    {
      AssertFinalFailed(THREAD_SOURCE_, 44, "false", "bad_alloc", false);
      TKovDialogHelper at(nullptr, 45, 1, 8, "Erreur critique !", false);
      at.ShowDialog("NOT ENOUGH MEMORY!", nullptr, 0);
    }
    catch (const std::exception& e)
    {
      AssertFinalFailed(THREAD_SOURCE_, 50, "false", e.what(), false);
      TKovDialogHelper at(nullptr, 52, 1, 8, "Erreur critique !", false);
      at("Uncatched std::exception : %1\n%2", e.what(), "");
    }
    // A value of 1 marks a thread that ended through a caught exception, and Join stores it in
    // FExitValue.
    return reinterpret_cast<void*>(uintptr_t(1));
  }
}
