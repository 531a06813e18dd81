/*
 * Runs a thread whose body is the object's Loop, and gives that body an auto-reset event to wait
 * on and a termination flag. AfterCreate starts the thread at BasicEntry_, which sets up the
 * core's per-thread state, runs Loop and then releases that state. An exception escaping Loop is
 * reported and then rethrown. Terminate sets the flag and signals the event under the critical
 * section, then waits for the thread; the wait methods read the flag under that same section after
 * waking.
 */
#include "KovCore/Headers/BasicThread.h"

#include <cstdio>
#include <cxxabi.h>
#include <new>
#include <typeinfo>

#include "KovCore/Headers/Assertion.h"
#include "KovCore/Headers/Exception.h"
#include "KovCore/Headers/KovCoreThread.h"
#include "KovCore/Headers/MessageDlg.h"
#include "KovCore/Headers/ThreadIdFuncs.h"

namespace Kovan
{
  namespace
  {
    constexpr const char* BASIC_THREAD_SOURCE_ = "KovCore/Sources/BasicThread";

    // The run-time type name, a leading '*' skipped.
    const char* TypeName_(const std::type_info& parType)
    {
      const char* name = parType.name();
      return *name == '*' ? name + 1 : name;
    }

    void CleanupIf_(bool parStarted)
    {
      if (parStarted)
        KovCore_CleanupThread();
    }

    void ShowForcedQuit_(int parLine, const char* parText)
    {
      // The text goes in as an argument: a '%' in an exception's message is not a placeholder.
      TKovDialogHelper(nullptr, parLine, 1, 1, "Erreur critique !", true)(parText);
    }
  }

  TBasicThread::TBasicThread(KovThreadPriority::Type parPriority, uint32_t parStackSize)
    : FPriority(parPriority), FSignaled(Synchronization::AUTO_RESET, false), FCSection(4000), FStackSize(parStackSize)
  {
  }

  TBasicThread::~TBasicThread() {}

  void TBasicThread::AfterCreate(const char* parThreadName)
  {
    // Passes this as the entry argument, so the object must outlive the thread; FAfterCreateDone
    // is set only once StartThread has returned.
    FThread.StartThread(&BasicEntry_, this, FPriority, FStackSize, parThreadName);
    FAfterCreateDone = true;
  }

  void TBasicThread::Terminate()
  {
    {
      TCriticalSectionScopeLock lock(FCSection);
      // The flag is set before the event under one lock, so a waiter woken by this signal already
      // sees it.
      FMustTerminate.exchange(true);
      FSignaled.Set();
    }
    // Waits on FThread after the lock is released, so the thread can still take the section to
    // read the flag.
    FThread.Wait();
  }

  bool TBasicThread::WaitForEvent_ReturnIfTerminated()
  {
    // The return value tells the loop whether to stop, not why it woke.
    FSignaled.Wait();
    TCriticalSectionScopeLock lock(FCSection);
    return FMustTerminate.load();
  }

  bool TBasicThread::TimedWaitForEvent_ReturnIfTerminated(unsigned parTimeOutInMs)
  {
    (void)FSignaled.TimedWait(parTimeOutInMs);
    TCriticalSectionScopeLock lock(FCSection);
    return FMustTerminate.load();
  }

  // True only when called on the thread this object started.
  bool TBasicThread::CorrectThreadAccess() const { return GetCurrentThreadIdFromTls() == FThread.FThreadID; }

  void* TBasicThread::BasicEntry_(void* parSelf)
  {
    TBasicThread* self = static_cast<TBasicThread*>(parSelf);
    const TThreadId id = GetCurrentThreadIdFromTls();
    char text[4096];
    // The clean-up runs on every way out of Loop, so a report that does not end the
    // process leaves the thread's core state released.
    bool started = false;
    try
    {
      // If startup throws, started stays false and the handlers skip the clean-up.
      KovCore_StartupThread();
      started = true;
      self->Loop();
    }
    catch (const EException& e)
    {
      CleanupIf_(started);
      // Each report logs an assertion failure and then shows a dialog built in the fixed 4096-byte
      // buffer, which snprintf truncates, before the exception is rethrown.
      AssertFinalFailed(BASIC_THREAD_SOURCE_, 113, "false", e.what(), false);
      std::snprintf(text, sizeof(text), "%s raised in basic thread loop %zd\n%s\n%s\n", TypeName_(typeid(e)), ssize_t(id), e.what(), "");
      ShowForcedQuit_(120, text);
      throw;
    }
    catch (const std::bad_alloc&)
    {
      // bad_alloc is caught before std::exception, from which it derives; its report carries no
      // exception text, only the thread id.
      CleanupIf_(started);
      AssertFinalFailed(BASIC_THREAD_SOURCE_, 127, "false", "bad_alloc", false);
      std::snprintf(text, sizeof(text), "OUT OF MEMORY error in basic thread loop %zd\n", ssize_t(id));
      ShowForcedQuit_(132, text);
      throw;
    }
    catch (const std::exception& e)
    {
      CleanupIf_(started);
      AssertFinalFailed(BASIC_THREAD_SOURCE_, 139, "false", e.what(), false);
      std::snprintf(text, sizeof(text), "Unexpected %s in basic thread loop %zd\n%s\n", TypeName_(typeid(e)), ssize_t(id), "");
      ShowForcedQuit_(146, text);
      throw;
    }
    catch (...)
    {
      // Other exceptions are rethrown after the clean-up, without a report.
      CleanupIf_(started);
      throw;
    }
    // Loop returned normally: no handler ran, so the state is released here.
    KovCore_CleanupThread();
    return nullptr;
  }
}
