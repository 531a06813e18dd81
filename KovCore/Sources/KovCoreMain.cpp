#include "KovCore/Headers/KovCoreMain.h"

#include <atomic>
#include <pcre.h>

#include "KovCore/Headers/Allocation.h"
#include "KovCore/Headers/Assertion.h"
#include "KovCore/Headers/AssertionSites.h"
#include "KovCore/Headers/CallstackSymbols.h"
#include "KovCore/Headers/CheckDatapackIntegrity.h"
#include "KovCore/Headers/CoreDumpPayload.h"
#include "KovCore/Headers/GlobalTimeManager.h"
#include "KovCore/Headers/LaunchingModData.h"
#include "KovCore/Headers/LaunchingOldGameVersionData.h"
#include "KovCore/Headers/LoadingManager.h"
#include "KovCore/Headers/SteamIntegration.h"
#include "KovCore/Headers/cFFlags.h"
#include "KovCore/Headers/ConstStrings.h"
#include "KovCore/Headers/FastToken.h"
#include "KovCore/Headers/FileExtension.h"
#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/MessageDlg.h"
#include "KovCore/Headers/PathIndex.h"
#include "KovCore/Headers/Singleton.h"
#include "KovCore/Headers/SpecificHeapAllocators.h"
#include "KovCore/Headers/ThreadIdFuncs.h"
#include "KovCore/Headers/WeakContainer.h"
#include "KovCore/Headers/StackBasedAllocator.h"
#include "KovCore/Headers/ThreadLocalStorageManager.h"
#include "KovCore/Headers/Timers.h"
#include "KovCore/Headers/UninitializedPattern.h"

namespace Kovan
{
  uint32_t sRandomizationMethod = 0;
  uint32_t sRandomizationPattern = 0;

  namespace
  {
    void PickFillPattern_()
    {
      uint64_t now = GetHighPerformanceCounter().GetUnderlyingData();
      sRandomizationMethod = static_cast<uint32_t>(now % RANDOMIZATION_METHOD_COUNT);
      sRandomizationPattern = RANDOMIZATION_PATTERNS[sRandomizationMethod];
    }

    // The core main unit's steps, in order. Steps of other files run at their own
    // priority (KovCoreMain.h); constant-initialised globals (TGUID::zero,
    // TLocalisationToken::UsedGlyphListToken, sRawMemoryPoolLeakReportCount) need none:
    //   early tables: the memory domain "AllDomain" (MemoryDomain), the raw-pool
    //     listing locks (KovPool);
    //   core main: the first call-stack symbol guard, the regular-expression
    //     library's allocation hooks, the fill pattern, the allowed-character tables
    //     of the token universes, the assertion critical section and the tables of
    //     assertion sites (here); the
    //     32 critical sections of the thread-safe weak-countable objects (kovptr); the
    //     clock constants and the profiling factor (Timers); staticInvalidObjectId
    //     (ObjectId);
    //   allocation: gTrackedVirtualAllocMemory (Allocation);
    //   call-stack symbols: the second symbol guard (CallstackSymbols);
    //   critical sections: the shut-down critical sections (CriticalSection);
    struct TCoreStaticInitializer_
    {
      TCoreStaticInitializer_()
      {
        // Compiled patterns then come from, and go back to, the core's heap.
        pcre_malloc = static_cast<void* (*)(size_t)>(&Kovan::malloc);
        pcre_free = static_cast<void (*)(void*)>(&Kovan::free);
        PickFillPattern_();
        // The token universes test names against these tables from their first use on.
        FastTokens_FillAllowedChars();
        // Built on first use; built here, a report raised before main finds it ready.
        (void)GetAssertionCriticalSection();
      }
    };

    // Keeps the symbol table's lock alive from before the first report to exit.
    __attribute__((init_priority(KOVCORE_INIT_PRIORITY_CORE_MAIN))) CallStackSymbolInitializer sCoreMainSymbolInitializer_;
    __attribute__((init_priority(KOVCORE_INIT_PRIORITY_CORE_MAIN))) TCoreStaticInitializer_ sCoreStaticInitializer_;
  }

  __attribute__((init_priority(KOVCORE_INIT_PRIORITY_CORE_MAIN))) TAssertsToIgnoreSet AssertsToIgnore;
  __attribute__((init_priority(KOVCORE_INIT_PRIORITY_CORE_MAIN))) TAssertsCountMap AssertsCountBeforeIgnore;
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
  bool sKovCoreInitialized = false;

  namespace
  {
    constinit TKovCoreStepObserver sStepObserver_ = nullptr;

    void StepDone_(const char* parStep)
    {
      if (sStepObserver_ != nullptr)
        sStepObserver_(parStep);
    }
  }

  void KovCore_SetStepObserver(TKovCoreStepObserver parObserver) { sStepObserver_ = parObserver; }

  void KovCore_StartupLight()
  {
    KovCore_SetCurrentThreadAsMainThreadId();
    StepDone_("MainThreadId");
    CreateSpecificHeapAllocators();
    StepDone_("SpecificHeapAllocators");
    Meta::SingletonManager_Startup();
    StepDone_("SingletonManager");
    WeakContainers_Startup();
    StepDone_("WeakContainers");
    TKovStrings_Startup();
    StepDone_("Strings");
    FastTokens_Startup();
    StepDone_("FastTokens");
    PathIndex_Startup();
    StepDone_("PathIndex");
    FileExtensions_Startup();
    StepDone_("FileExtensions");
    ConstStrings::Startup();
    StepDone_("ConstStrings");
    KovDialog_Startup();
    StepDone_("KovDialog");
    TStackLocal::Startup();
    StepDone_("StackLocal");
    // Registers the constructing thread; lives in static storage of its own.
    new TThreadLocalStorageManager();
    StepDone_("ThreadLocalStorageManager");
    // Registration (already done), scratch allocator, callback and thread count.
    KovCore_StartupThread();
    StepDone_("MainThread");
    sKovCoreInitialized = true;
  }

  void KovCore_CleanupLight()
  {
    // Callback, scratch allocator, unregistration and thread count.
    KovCore_CleanupThread();
    StepDone_("MainThread");
    delete TThreadLocalStorageManager::InstanceIFP();
    StepDone_("ThreadLocalStorageManager");
    TStackLocal::Cleanup();
    StepDone_("StackLocal");
    KovDialog_Cleanup();
    StepDone_("KovDialog");
    ConstStrings::Cleanup();
    StepDone_("ConstStrings");
    FileExtensions_Cleanup();
    StepDone_("FileExtensions");
    PathIndex_Cleanup();
    StepDone_("PathIndex");
    FastTokens_Cleanup();
    StepDone_("FastTokens");
    TKovStrings_Cleanup();
    StepDone_("Strings");
    WeakContainers_Cleanup();
    StepDone_("WeakContainers");
    Meta::SingletonManager_Cleanup();
    StepDone_("SingletonManager");
    DestroySpecificHeapAllocators();
    StepDone_("SpecificHeapAllocators");
    KovCore_ResetMainThreadId();
    StepDone_("MainThreadId");
    sKovCoreInitialized = false;
  }

  void KovCore_Startup(bool)
  {
    KovCore_StartupLight();
    // Initialised only once the eight exist.
    sKovCoreInitialized = false;
    // Each registers itself as its class's instance. The loading manager and the
    // Steam record come from the general heap, the others live in their classes'
    // static storage.
    new TCFFlags();
    new TGlobalTimeManager();
    new TLoadingManager();
    new TCoreDumpPayload();
    new TLaunchingOldGameVersionData();
    new TLaunchingModData();
    new TCheckDatapackIntegrity();
    new TSteamIntegration();
    sKovCoreInitialized = true;
  }

  void _FlushStreamWatchDog() {}

  void KovCore_Cleanup()
  {
    (void)KovCore_GetInitializedThreadCount();
    // Not the reverse of the creation order: the crash-report context goes before
    // the two launch records made after it.
    TSteamIntegration::Destroy();
    TCheckDatapackIntegrity::Destroy();
    TCoreDumpPayload::Destroy();
    TLaunchingModData::Destroy();
    TLaunchingOldGameVersionData::Destroy();
    TLoadingManager::Destroy();
    TGlobalTimeManager::Destroy();
    TCFFlags::Destroy();
    _FlushStreamWatchDog();
    KovCore_CleanupLight();
  }
}
