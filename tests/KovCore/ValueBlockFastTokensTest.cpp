/*
 * Checks that building TValueBlockFastTokenHelper interns its fixed texts in a set order and
 * registers the helper as a singleton. Each test starts the singleton manager and cleans it up
 * inside the core tables scope. IsListed walks the manager's singleton list to see whether an
 * instance is linked in.
 */
#include <gtest/gtest.h>

#include "KovCore/Headers/Singleton.h"
#include "KovCore/Headers/ValueBlockFastTokens.h"
#include "TestSupport/CoreTablesTestScope.h"

using namespace Kovan;

namespace
{
  // Expected texts in the order the helper interns them, at token indices 1 to 36.
  const char* const kInternedTexts[] = {
    "BatchSize", "dt", "Duration", "DynamicMesh", "ElapsedTime", "Index", "InstanceBiped", "LifeRatio", "MobileDirection",
    "MobilePosition", "MobileWithTextureEvolver", "KdfPositionInFile", "Particle", "ParticleAsSpawner", "ParticleDescription",
    "ParticleAsSpawnerDescription", "Position", "Size", "SpawnerInfo", "SpawnerParameter", "Speed", "TimeServerTime", "TrailIndex",
    "UniqueIndex", "UpVector", "MobileWrapper", "JobList", "Scene", "Layer", "CameraPos", "CameraDir", "CameraUp", "CameraAxeX",
    "CameraAxeZ", "CameraViewPortSize", "CameraDeltaPosition",
  };

  bool IsListed(const Meta::TSingletonBase* parInstance)
  {
    for (const Meta::TSingletonBase* s = Meta::sSingletonManager->Head(); s != nullptr; s = s->FNext)
    {
      if (s == parInstance)
        return true;
    }
    return false;
  }

  class ValueBlockFastTokensTest : public ::testing::Test
  {
  protected:
    ValueBlockFastTokensTest() { Meta::SingletonManager_Startup(); }
    ~ValueBlockFastTokensTest() override { Meta::SingletonManager_Cleanup(); }
    // Members are built before the constructor body runs and destroyed after the destructor body,
    // so these tables span the singleton manager's startup and cleanup.
    Testing::TCoreTablesScope FTables;
  };

  TEST_F(ValueBlockFastTokensTest, AFreshUniverseGetsTheThirtySixTextsAtIndicesOneToThirtySix)
  {
    // Index 0 holds the empty text, so a fresh table has one token.
    ASSERT_EQ(TValueBlockFastToken::TokenCount(), 1u); // the empty text
    TValueBlockFastTokenHelper* helper = new TValueBlockFastTokenHelper();
    ASSERT_EQ(TValueBlockFastTokenHelper::Instance(), helper);
    EXPECT_TRUE(IsListed(helper));

    ASSERT_EQ(TValueBlockFastToken::TokenCount(), 37u);
    for (size_t i = 0; i < 36; ++i)
      EXPECT_EQ(TValueBlockFastToken::GetTokenByIndex(i + 1), kInternedTexts[i]) << i;
    // BatchSize is the first interned text and CameraDeltaPosition the last, at indices 1 and 36.
    EXPECT_EQ(helper->BatchSize._Data(), 1u);
    EXPECT_EQ(helper->CameraDeltaPosition._Data(), 36u);
    EXPECT_EQ(helper->BatchSize, TValueBlockFastToken("BatchSize"));
    // ActionCentroid and SecondCentroid are left as empty tokens, not interned.
    EXPECT_TRUE(helper->ActionCentroid.empty());
    EXPECT_EQ(helper->SecondCentroid, TValueBlockFastToken());
    // Case counts in this universe.
    EXPECT_NE(helper->Speed, TValueBlockFastToken("speed"));

    delete helper;
    // Deleting the helper clears Instance and unlinks it from the list.
    EXPECT_EQ(TValueBlockFastTokenHelper::Instance(), nullptr);
    EXPECT_FALSE(IsListed(helper));

    // Built again over texts already interned: nothing is added.
    const size_t count = TValueBlockFastToken::TokenCount();
    helper = new TValueBlockFastTokenHelper();
    // Interning returns the existing index for a known text, so the count stays put.
    EXPECT_EQ(TValueBlockFastToken::TokenCount(), count);
    EXPECT_EQ(helper->UpVector, TValueBlockFastToken("UpVector"));
    delete helper;
  }
}
