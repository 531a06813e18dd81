/*
 * Checks the single TCoreDumpPayload: creating one makes it Instance() and deleting it clears that
 * again. Its map identifiers and counters start at zero, and SetMap and SetOutgameMap each change
 * only their own value. A writer thread then sets counters and keeps setting the map while the
 * main thread reads it, and no reading may mix words of two identifiers.
 */
#include <gtest/gtest.h>

#include <thread>

#include "KovCore/Headers/CoreDumpPayload.h"
#include "TestSupport/CoreTestEnvironment.h"

using namespace Kovan;

namespace
{
  // Holding the result in a namespace-scope constant makes the environment registration run during
  // static initialisation, before any test.
  const ::testing::Environment* const gEnvironment_ =
    ::testing::AddGlobalTestEnvironment(new Testing::TCoreTestEnvironment(Testing::ECoreTestLevel::Singletons));

  TEST(CoreDumpPayloadTest, FactsBeforeAndAfterTheirSetters)
  {
    TCoreDumpPayload* payload = new TCoreDumpPayload();
    ASSERT_EQ(TCoreDumpPayload::Instance(), payload);
    EXPECT_EQ(payload->Map(), TGUID::zero);
    EXPECT_EQ(payload->OutgameMap(), TGUID::zero);
    EXPECT_EQ(payload->FNbIA.load(), 0u);
    EXPECT_EQ(payload->FNbPlayer.load(), 0u);
    EXPECT_EQ(payload->FNbObs.load(), 0u);
    EXPECT_FALSE(payload->FIsMultiplayer.load());
    EXPECT_FALSE(payload->FIsDesynchronized.load());

    const TGUID map(1, 2, 3, 4);
    const TGUID outgame(5, 6, 7, 8);
    // Setting the outgame map alone leaves Map at zero.
    payload->SetOutgameMap(outgame);
    EXPECT_EQ(payload->Map(), TGUID::zero);
    payload->SetMap(map);
    EXPECT_EQ(payload->Map(), map);
    EXPECT_EQ(payload->OutgameMap(), outgame);

    // Another thread writes; the identifiers are read whole.
    std::thread writer([&] {
      payload->FNbIA = 2;
      payload->FIsDesynchronized = true;
      for (uint32_t i = 0; i < 1000; ++i)
        payload->SetMap(TGUID(i, i, i, i));
    });
    for (int i = 0; i < 1000; ++i)
    {
      const TGUID seen = payload->Map();
      // Every identifier the writer stores has four equal words, and before its first store the
      // map is still `map`; anything else would be a reading made of two different identifiers.
      ASSERT_TRUE((seen.FGUID[0] == seen.FGUID[1] && seen.FGUID[1] == seen.FGUID[2] && seen.FGUID[2] == seen.FGUID[3]) || seen == map);
    }
    writer.join();
    EXPECT_EQ(payload->FNbIA.load(), 2u);
    EXPECT_TRUE(payload->FIsDesynchronized.load());

    delete payload;
    // Deleting the payload clears the instance pointer.
    EXPECT_EQ(TCoreDumpPayload::Instance(), nullptr);
  }
}
