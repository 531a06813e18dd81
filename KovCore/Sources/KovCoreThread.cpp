/*
 * Brings each thread into and out of the core. Startup registers the thread with the
 * thread-local-storage manager, starts its scratch allocator, runs an optional callback and counts
 * the thread. Cleanup runs the same steps in reverse order and uncounts it. The counter and both
 * callbacks are file globals shared by all threads.
 */
#include "KovCore/Headers/KovCoreThread.h"

#include <atomic>

#include "KovCore/Headers/StackBasedAllocator.h"
#include "KovCore/Headers/ThreadLocalStorageManager.h"

namespace Kovan
{
  namespace
  {
    constinit std::atomic<uint32_t> sKovCoreInitializedThreadCount{0};
    using TThreadCallback_ = void (*)();
    constinit TThreadCallback_ sThreadStartupCb = nullptr;
    constinit TThreadCallback_ sThreadCleanupCb = nullptr;
  }
}

namespace Kovan
{
  // Without a thread-local-storage manager (the core not started) there is nothing to
  // register with, and the thread skips that step rather than reach through null.
  void KovCore_StartupThread()
  {
    if (TThreadLocalStorageManager* manager = TThreadLocalStorageManager::InstanceIFP())
      manager->RegisterCurrentThreadIFN_ReturnIfDone();
    TStackLocal::Startup_Thread();
    if (sThreadStartupCb != nullptr)
      sThreadStartupCb();
    // The thread is counted only after its setup steps have run.
    sKovCoreInitializedThreadCount.fetch_add(1, std::memory_order_seq_cst);
  }

  void KovCore_CleanupThread()
  {
    // In reverse order, so the callback runs while the scratch allocator and the registration
    // still exist.
    if (sThreadCleanupCb != nullptr)
      sThreadCleanupCb();
    TStackLocal::Cleanup_Thread();
    if (TThreadLocalStorageManager* manager = TThreadLocalStorageManager::InstanceIFP())
      manager->UnregisterCurrentThread();
    sKovCoreInitializedThreadCount.fetch_sub(1, std::memory_order_seq_cst);
  }

  // A null pointer turns the callback step off.
  void KovCore_SetThreadStartupCallback(void (*parCallback)()) { sThreadStartupCb = parCallback; }
  void KovCore_SetThreadCleanupCallback(void (*parCallback)()) { sThreadCleanupCb = parCallback; }

  uint32_t KovCore_GetInitializedThreadCount() { return sKovCoreInitializedThreadCount.load(std::memory_order_seq_cst); }
}

