/*
 * Instruments the light start-up and clean-up. A step observer records, after each named step, a
 * bitmask of which facilities exist, and the thread callbacks add their own entries. The single
 * test checks that start-up adds exactly one facility per step in a fixed order, and that clean-up
 * runs its callback and then removes them in reverse. A few values made before clean-up are
 * destroyed only after it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "KovBase/MemoryDomain.h"
#include "KovCore/Headers/ConstStrings.h"
#include "KovCore/Headers/FastToken.h"
#include "KovCore/Headers/FileExtension.h"
#include "KovCore/Headers/FileSystemPath.h"
#include "KovCore/Headers/KovCoreMain.h"
#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/PathIndex.h"
#include "KovCore/Headers/Singleton.h"
#include "KovCore/Headers/SpecificHeapAllocators.h"
#include "KovCore/Headers/StackBasedAllocator.h"
#include "KovCore/Headers/ThreadIdFuncs.h"
#include "KovCore/Headers/ThreadLocalStorageManager.h"
#include "KovCore/Headers/WeakContainer.h"

using namespace Kovan;

namespace
{
  // What each step leaves standing, one bit per step of the start-up (the dialog
  // cache shows nothing from outside and has no bit).
  enum : uint32_t
  {
    MAIN_THREAD_ID = 1u << 0,
    HEAPS = 1u << 1,
    SINGLETON_MANAGER = 1u << 2,
    WEAK_CONTAINERS = 1u << 3,
    STRINGS = 1u << 4,
    TOKENS = 1u << 5,
    PATH_TABLE = 1u << 6,
    EXTENSIONS = 1u << 7,
    CONST_STRINGS = 1u << 8,
    STACK_LOCAL = 1u << 9,
    TLS_MANAGER = 1u << 10,
    MAIN_THREAD = 1u << 11,
  };

  // Each bit is read from outside state on its own, so the mask shows what exists, not which step
  // ran.
  uint32_t State()
  {
    uint32_t state = 0;
    if (SMainThreadId != NO_MAIN_THREAD_ID)
      state |= MAIN_THREAD_ID;
    if (KovGlobal::sStringHeap != nullptr && KovGlobal::sLongLastingHeap != nullptr && KovGlobal::sBuddyChunkAllocator != nullptr)
      state |= HEAPS;
    if (Meta::sSingletonManager != nullptr)
      state |= SINGLETON_MANAGER;
    if (MultiMapObjectAndWeakContainerToPosition() != nullptr)
      state |= WEAK_CONTAINERS;
    if (estring::sStringContentPool != nullptr && ewstring::sStringContentPool != nullptr)
      state |= STRINGS;
    if (TMountingPoint::StringToFastToken() != nullptr)
      state |= TOKENS;
    if (GetPathIndexConversionTableIFP() != nullptr)
      state |= PATH_TABLE;
    if (TFileExtension::GetDicoExtension() != nullptr)
      state |= EXTENSIONS;
    if (ConstStrings::TConstStrings::Instance() != nullptr)
      state |= CONST_STRINGS;
    if (TStackLocal::IsAvailable())
      state |= STACK_LOCAL;
    if (TThreadLocalStorageManager::InstanceIFP() != nullptr)
      state |= TLS_MANAGER;
    // Needs both conditions: exactly one initialised thread, and this thread registered.
    if (KovCore_GetInitializedThreadCount() == 1 && TThreadLocalStorageManager::KovThreadIndex() != 0)
      state |= MAIN_THREAD;
    return state;
  }

  struct TStep
  {
    std::string Name;
    uint32_t State;
  };
  std::vector<TStep> gSteps;

  // The state is sampled when the core reports a step, so each entry shows what exists right after
  // that step is done or undone.
  void OnStep(const char* parStep) { gSteps.push_back({parStep, State()}); }

  bool gScratchReadyInCallback = false;
  void OnThreadStartup()
  {
    gSteps.push_back({"StartupCallback", State()});
    void* p = TStackLocal::Allocate(TStackLocal::ThreadLocal, 64, true, Domain::TMemoryDomainTag::Domain);
    // Records whether scratch memory is already usable when the callback runs.
    gScratchReadyInCallback = IsPointerOnStack(p);
    TStackLocal::Deallocate(TStackLocal::ThreadLocal, p);
  }
  void OnThreadCleanup() { gSteps.push_back({"CleanupCallback", State()}); }
}

// One start-up and one clean-up per process: this is the only test here.
TEST(KovCoreStartupTest, InstrumentedLightStartupAndCleanup)
{
  ASSERT_EQ(State(), 0u);
  ASSERT_FALSE(sKovCoreInitialized);
  KovCore_SetStepObserver(OnStep);
  KovCore_SetThreadStartupCallback(OnThreadStartup);
  KovCore_SetThreadCleanupCallback(OnThreadCleanup);

  KovCore_StartupLight();
  EXPECT_TRUE(sKovCoreInitialized);
  EXPECT_EQ(KovCore_GetInitializedThreadCount(), 1u);
  EXPECT_EQ(SMainThreadId, GetCurrentThreadIdFromTls());
  EXPECT_TRUE(gScratchReadyInCallback);

  // Each step adds exactly its own facility, in this order.
  const std::vector<TStep> startup = {
    {"MainThreadId", MAIN_THREAD_ID},
    {"SpecificHeapAllocators", HEAPS},
    {"SingletonManager", SINGLETON_MANAGER},
    {"WeakContainers", WEAK_CONTAINERS},
    {"Strings", STRINGS},
    {"FastTokens", TOKENS},
    {"PathIndex", PATH_TABLE},
    {"FileExtensions", EXTENSIONS},
    {"ConstStrings", CONST_STRINGS},
    {"KovDialog", 0},
    {"StackLocal", STACK_LOCAL},
    {"ThreadLocalStorageManager", TLS_MANAGER},
    // The callback runs inside the main thread's start-up, before it is counted.
    {"StartupCallback", 0},
    {"MainThread", MAIN_THREAD},
  };
  // ASSERT on the size keeps the indexing in the loop in range.
  ASSERT_EQ(gSteps.size(), startup.size());
  uint32_t expected = 0;
  for (size_t i = 0; i < startup.size(); ++i)
  {
    // The mask is cumulative; after the third step, for example, expected is 1|2|4 = 7.
    expected |= startup[i].State;
    EXPECT_EQ(gSteps[i].Name, startup[i].Name) << i;
    EXPECT_EQ(gSteps[i].State, expected) << startup[i].Name;
  }
  const uint32_t all = expected;

  // The constant strings fixed the first extensions.
  EXPECT_EQ(TFileExtension(estring("TGA"))._Index(), 0);
  EXPECT_EQ(TFileExtension(estring("tgv_macos"))._Index(), 35);
  EXPECT_EQ(TFileExtension(estring(".Ini"))._Index(), 36);

  // Values that outlive the clean-up are only destroyed afterwards: they release nothing.
  auto* lateName = new TFileName("GameData:late/file.tga");
  auto* lateString = new estring("late");
  // A stack value, destroyed when the test returns, after clean-up.
  const TFileName used("Replays/lastreplay1.rpl3");
  EXPECT_STREQ(used.ToString().c_str(), "Replays/lastreplay1.rpl3");

  gSteps.clear();
  KovCore_CleanupLight();
  EXPECT_FALSE(sKovCoreInitialized);
  EXPECT_EQ(KovCore_GetInitializedThreadCount(), 0u);
  EXPECT_EQ(SMainThreadId, NO_MAIN_THREAD_ID);
  // Clean-up left none of the tracked facilities standing.
  EXPECT_EQ(State(), 0u);

  // The callback first, then every global step undone in reverse.
  const std::vector<TStep> cleanup = {
    {"CleanupCallback", 0},
    {"MainThread", MAIN_THREAD},
    {"ThreadLocalStorageManager", TLS_MANAGER},
    {"StackLocal", STACK_LOCAL},
    {"KovDialog", 0},
    {"ConstStrings", CONST_STRINGS},
    {"FileExtensions", EXTENSIONS},
    {"PathIndex", PATH_TABLE},
    {"FastTokens", TOKENS},
    {"Strings", STRINGS},
    {"WeakContainers", WEAK_CONTAINERS},
    {"SingletonManager", SINGLETON_MANAGER},
    {"SpecificHeapAllocators", HEAPS},
    {"MainThreadId", MAIN_THREAD_ID},
  };
  ASSERT_EQ(gSteps.size(), cleanup.size());
  // Starting from the full mask, each entry clears its own bit; the callback clears nothing, so
  // its entry must still show every facility.
  expected = all;
  for (size_t i = 0; i < cleanup.size(); ++i)
  {
    expected &= ~cleanup[i].State;
    EXPECT_EQ(gSteps[i].Name, cleanup[i].Name) << i;
    EXPECT_EQ(gSteps[i].State, expected) << cleanup[i].Name;
  }

  delete lateName;
  delete lateString;
  // The hooks are cleared so that nothing calls back into this file after the test.
  KovCore_SetStepObserver(nullptr);
  KovCore_SetThreadStartupCallback(nullptr);
  KovCore_SetThreadCleanupCallback(nullptr);
  // Anything the steps created and did not release is reported by the leak checker
  // when this process ends.
}
