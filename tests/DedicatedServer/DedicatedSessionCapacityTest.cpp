// The generic session's capacity with players over real loopback connections:
// a lower capacity kicks the humans beyond it, never the AIs, and the AIs
// bound it.
#include <gtest/gtest.h>

#include <string>

#include "TestSupport/CoreTestEnvironment.h"
#include "TestSupport/PlayingSessionFixture.h"
#include "TestSupport/TestDedicatedSession.h"

using namespace Kovan;
using namespace Kovan::Dedicated;

namespace
{
  [[maybe_unused]] ::testing::Environment* const gEnv = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Strings);

  class DedicatedSessionCapacityTest : public Testing::TPlayingSessionFixture<Testing::TTestDedicatedSession>
  {
  protected:
    DedicatedSessionCapacityTest() : TPlayingSessionFixture("capacity") {}
  };
}

TEST_F(DedicatedSessionCapacityTest, LoweringTheCapacityKicksThePlayersBeyondIt)
{
  StartSession("NbMaxPlayer=10\n", "201=s\n");
  for (uint64_t id = 201; id <= 206; ++id)
    Join(id);
  EXPECT_EQ(Command(FClients[0].get(), 201, "setsvar NbMaxPlayer 4"), "ok");
  EXPECT_EQ(Property("NbMaxPlayer"), "4");
  ASSERT_EQ(FSession->GetUsers().size(), 4u);
  EXPECT_TRUE(InSession(204));
  EXPECT_FALSE(InSession(205));
  EXPECT_FALSE(InSession(206));
  ASSERT_TRUE(WaitFor(FClients[4].get(), "199 0 15"));
  ASSERT_TRUE(WaitFor(FClients[5].get(), "199 0 15"));
  EXPECT_EQ(Property("NbPlayersAndIA"), "4");

  // With two AIs the capacity is at most 18, and 0 means as many as fit.
  ASSERT_TRUE(FSession->RequestChangePropertyFromServer(estring("NbIA"), estring("2")));
  FSession->UpdateNbMaxPlayers(19, false, false, false, true);
  EXPECT_EQ(Property("NbMaxPlayer"), "18");
  FSession->UpdateNbMaxPlayers(4, false, false, false, true);
  FSession->UpdateNbMaxPlayers(0, false, false, false, true);
  EXPECT_EQ(Property("NbMaxPlayer"), "18");
  // AIs are not kicked by a lower capacity: only humans beyond it.
  FSession->UpdateNbMaxPlayers(1, false, false, false, true);
  EXPECT_EQ(FSession->GetUsers().size(), 3u);
  EXPECT_TRUE(FSession->GetUsers()[1]->IsIA());
  EXPECT_TRUE(FSession->GetUsers()[2]->IsIA());
}
