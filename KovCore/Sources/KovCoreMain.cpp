#include "KovCore/Headers/KovCoreMain.h"

#include <atomic>
#include <ctime>

#include "KovCore/Headers/UninitializedPattern.h"

namespace Kovan
{
  uint32_t sRandomizationMethod = 0;
  uint32_t sRandomizationPattern = 0;

  namespace
  {
    constinit std::atomic<uint32_t> sKovCoreInitializedThreadCount{0};
    using TThreadCallback_ = void (*)();
    constinit TThreadCallback_ sThreadStartupCb = nullptr;
    constinit TThreadCallback_ sThreadCleanupCb = nullptr;

    void PickFillPattern_()
    {
      timespec ts;
      clock_gettime(CLOCK_MONOTONIC, &ts);
      uint64_t now = uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
      sRandomizationMethod = static_cast<uint32_t>(now % RANDOMIZATION_METHOD_COUNT);
      sRandomizationPattern = RANDOMIZATION_PATTERNS[sRandomizationMethod];
    }

    // C++ leaves the order of initialisers across files open, so the core's globals
    // are prepared here, step by step in one fixed order, by one object that runs
    // ahead of every default-priority initialiser of the program. Globals that are
    // constant-initialised (constinit) hold their value from load and need no step.
    struct TCoreStaticInitializer_
    {
      TCoreStaticInitializer_()
      {
        // Memory domain "AllDomain": constant-initialised (MemoryDomain).
        // Core main unit:
        PickFillPattern_();
        // staticInvalidObjectId: constant-initialised (ObjectId).
        // Allocation unit: gTrackedVirtualAllocMemory constant-initialised (Allocation).
        // sKovCoreInitializedThreadCount: constant-initialised above.
      }
    };

    // 101 is the first priority open to programs (GCC keeps 0 to 100).
    __attribute__((init_priority(101))) TCoreStaticInitializer_ sCoreStaticInitializer_;
  }
}

// Every program that links the core asks the linker for this symbol, which pulls in
// this file and with it the static initialiser above.
extern "C"
{
  extern const int KovCore_StaticInitAnchor;
  const int KovCore_StaticInitAnchor = 0;
}

namespace Kovan
{

  void KovCore_StartupThread()
  {
    if (sThreadStartupCb != nullptr)
      sThreadStartupCb();
    sKovCoreInitializedThreadCount.fetch_add(1, std::memory_order_seq_cst);
  }

  void KovCore_CleanupThread()
  {
    if (sThreadCleanupCb != nullptr)
      sThreadCleanupCb();
    sKovCoreInitializedThreadCount.fetch_sub(1, std::memory_order_seq_cst);
  }

  void KovCore_SetThreadStartupCallback(void (*parCallback)()) { sThreadStartupCb = parCallback; }
  void KovCore_SetThreadCleanupCallback(void (*parCallback)()) { sThreadCleanupCb = parCallback; }

  uint32_t KovCore_GetInitializedThreadCount() { return sKovCoreInitializedThreadCount.load(std::memory_order_seq_cst); }
}
