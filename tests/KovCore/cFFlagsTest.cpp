/*
 * Tests TCFFlags, whose instances live in a single static storage slot. Construction fills the
 * defaults and makes the object what Instance returns. A second new while one is alive throws
 * std::bad_alloc, and after delete the same storage is reused with fresh values. When the
 * singleton manager is running, construction also registers the instance with it, and delete
 * unregisters it.
 */
#include <gtest/gtest.h>

#include <new>

#include "KovCore/Headers/SpecificHeapAllocators.h"
#include "KovCore/Headers/cFFlags.h"

using namespace Kovan;

TEST(CFFlagsTest, FreshInstanceInStaticStorage)
{
  EXPECT_EQ(TCFFlags::InstanceIFP(), nullptr);
  TCFFlags* flags = new TCFFlags();
  EXPECT_EQ(TCFFlags::Instance(), flags);
  EXPECT_TRUE(flags->FDisableAllResourceChecks);
  EXPECT_EQ(flags->FFakeFixedFrameDuration, 1.0f / 30.0f);
  EXPECT_FALSE(flags->_IsDemoRecOrPlay());
  // Blur phase 0 counts as the first frame of a sequence; phase 3 does not.
  EXPECT_TRUE(flags->_IsFirstFrameOfBlurSequence());
  EXPECT_EQ(flags->FGenerationPlatforms.size(), 0u);
  EXPECT_EQ(flags->FGenerateForPlatforms, 0);

  flags->FDemoPlay = true;
  EXPECT_TRUE(flags->_IsDemoRecOrPlay());
  flags->FDemoMotionBlurPhase = 3;
  EXPECT_FALSE(flags->_IsFirstFrameOfBlurSequence());

  // The storage holds one instance at a time.
  EXPECT_THROW(new TCFFlags(), std::bad_alloc);
  EXPECT_EQ(TCFFlags::Instance(), flags);

  // A value added here must not show up in the next instance built in the same storage.
  flags->FGenerationPlatforms.push_back(GenerateForPc);
  delete flags;
  EXPECT_EQ(TCFFlags::InstanceIFP(), nullptr);

  // The same storage again, with nothing inherited from the first instance.
  TCFFlags* again = new TCFFlags();
  EXPECT_EQ(again, flags);
  EXPECT_FALSE(again->FDemoPlay);
  EXPECT_EQ(again->FDemoMotionBlurPhase, 0);
  EXPECT_EQ(again->FGenerationPlatforms.size(), 0u);
  delete again;

  // These free functions report their defaults while no instance exists.
  EXPECT_FALSE(CCFlags_IsInGenerationMode());
  EXPECT_TRUE(CCFlags_NoDataGenerationChecked());
}

TEST(CFFlagsTest, RegisteredWithTheSingletonManager)
{
  // Allocators come up before the manager starts and go down after it is cleaned up, the reverse
  // order.
  CreateSpecificHeapAllocators();
  Meta::SingletonManager_Startup();
  TCFFlags* flags = new TCFFlags();
  EXPECT_EQ(Meta::sSingletonManager->Head(), flags);
  delete flags;
  EXPECT_EQ(Meta::sSingletonManager->Head(), nullptr);
  Meta::SingletonManager_Cleanup();
  DestroySpecificHeapAllocators();
}
