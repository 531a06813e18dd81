// A test program's core start-up as a GoogleTest global environment: each level
// brings up the one before it, in the core start-up's order, before the first test
// and tears it all down in the reverse order after the last.
#pragma once
#include <gtest/gtest.h>

#include "KovCore/Headers/KovCoreMain.h"
#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/Singleton.h"
#include "KovCore/Headers/SpecificHeapAllocators.h"
#include "KovCore/Headers/WeakContainer.h"

namespace Kovan::Testing
{
  enum class ECoreTestLevel
  {
    LongLastingHeap,  // the long-lasting heap alone
    Singletons,       // every specific heap, then the singleton manager
    WeakContainers,   // ... then the weak-container map
    Strings,          // ... then the string content pools
    Full,             // the whole light core start-up, this thread as the main thread
  };

  class TCoreTestEnvironment : public ::testing::Environment
  {
  public:
    explicit TCoreTestEnvironment(ECoreTestLevel parLevel) : FLevel(parLevel) {}

    void SetUp() override
    {
      if (FLevel == ECoreTestLevel::Full)
      {
        KovCore_StartupLight();
        return;
      }
      if (FLevel == ECoreTestLevel::LongLastingHeap)
      {
        CreateLongLastingHeap();
        return;
      }
      CreateSpecificHeapAllocators();
      Meta::SingletonManager_Startup();
      if (FLevel >= ECoreTestLevel::WeakContainers)
        WeakContainers_Startup();
      if (FLevel >= ECoreTestLevel::Strings)
        TKovStrings_Startup();
    }
    void TearDown() override
    {
      if (FLevel == ECoreTestLevel::Full)
      {
        KovCore_CleanupLight();
        return;
      }
      if (FLevel == ECoreTestLevel::LongLastingHeap)
      {
        DestroyLongLastingHeap();
        return;
      }
      if (FLevel >= ECoreTestLevel::Strings)
        TKovStrings_Cleanup();
      if (FLevel >= ECoreTestLevel::WeakContainers)
        WeakContainers_Cleanup();
      Meta::SingletonManager_Cleanup();
      DestroySpecificHeapAllocators();
    }

  private:
    const ECoreTestLevel FLevel;
  };

  // Registers the environment; call once per test program, from a namespace-scope initialiser.
  inline ::testing::Environment* AddCoreTestEnvironment(ECoreTestLevel parLevel)
  {
    return ::testing::AddGlobalTestEnvironment(new TCoreTestEnvironment(parLevel));
  }
}
