/*
 * Runs the full core start-up and clean-up, using a bitmask of which of eight singletons exist.
 * The first test checks that start-up creates them all and that clean-up removes them, along with
 * the singleton manager. The second test destroys some or all of them by hand first, and checks
 * that clean-up copes with those already gone.
 */
#include <gtest/gtest.h>

#include "KovCore/Headers/CheckDatapackIntegrity.h"
#include "KovCore/Headers/CoreDumpPayload.h"
#include "KovCore/Headers/GlobalTimeManager.h"
#include "KovCore/Headers/KovCoreMain.h"
#include "KovCore/Headers/LaunchingModData.h"
#include "KovCore/Headers/LaunchingOldGameVersionData.h"
#include "KovCore/Headers/LoadingManager.h"
#include "KovCore/Headers/Singleton.h"
#include "KovCore/Headers/SteamIntegration.h"
#include "KovCore/Headers/cFFlags.h"

using namespace Kovan;

namespace
{
  // Which of the eight singletons exist, one bit each in creation order.
  unsigned Present()
  {
    // The array order fixes the bit positions: bit 0 is TCFFlags and bit 7 is TSteamIntegration,
    // so 0xFF means all eight exist.
    const bool present[] = {
      TCFFlags::InstanceIFP() != nullptr,
      TGlobalTimeManager::InstanceIFP() != nullptr,
      TLoadingManager::InstanceIFP() != nullptr,
      TCoreDumpPayload::InstanceIFP() != nullptr,
      TLaunchingOldGameVersionData::InstanceIFP() != nullptr,
      TLaunchingModData::InstanceIFP() != nullptr,
      TCheckDatapackIntegrity::InstanceIFP() != nullptr,
      TSteamIntegration::InstanceIFP() != nullptr,
    };
    unsigned bits = 0;
    for (unsigned i = 0; i < 8; ++i)
      bits |= present[i] ? 1u << i : 0u;
    return bits;
  }

  // A program runs the full pair once; each round here is such a life.
  TEST(KovCoreFullStartupTest, AllEightSingletonsLiveBetweenStartupAndCleanup)
  {
    // Two rounds, one per argument value, show that the pair can run again in the same process.
    for (bool argument : {true, false})
    {
      ASSERT_EQ(Present(), 0u);
      KovCore_Startup(argument);
      EXPECT_TRUE(sKovCoreInitialized);
      EXPECT_EQ(Present(), 0xFFu) << argument;
      // Registered with the singleton manager, newest first.
      EXPECT_EQ(Meta::sSingletonManager->Head(), TSteamIntegration::InstanceIFP());
      TGlobalTimeManager::Instance()->IncreaseGameSpeed();
      KovCore_Cleanup();
      EXPECT_EQ(Present(), 0u);
      EXPECT_FALSE(sKovCoreInitialized);
      EXPECT_EQ(Meta::sSingletonManager, nullptr);
    }
  }

  TEST(KovCoreFullStartupTest, CleanupDeletesOnlyTheSingletonsThatStillExist)
  {
    KovCore_Startup();
    TSteamIntegration::Destroy();
    TCoreDumpPayload::Destroy();
    TLoadingManager::Destroy();
    // Bits 7, 3 and 2 are cleared: 0xFF & ~0x80 & ~0x08 & ~0x04 = 0x73.
    EXPECT_EQ(Present(), 0xFFu & ~(1u << 7) & ~(1u << 3) & ~(1u << 2));
    KovCore_Cleanup();
    EXPECT_EQ(Present(), 0u);

    // None left at all: only the light clean-up.
    KovCore_Startup();
    // Every Destroy is a static function with no arguments, so the pointers share one type and the
    // list deduces.
    for (auto destroy : {&TCFFlags::Destroy, &TGlobalTimeManager::Destroy, &TLoadingManager::Destroy, &TCoreDumpPayload::Destroy,
                         &TLaunchingOldGameVersionData::Destroy, &TLaunchingModData::Destroy, &TCheckDatapackIntegrity::Destroy,
                         &TSteamIntegration::Destroy})
      destroy();
    EXPECT_EQ(Present(), 0u);
    KovCore_Cleanup();
    EXPECT_FALSE(sKovCoreInitialized);
  }
}
