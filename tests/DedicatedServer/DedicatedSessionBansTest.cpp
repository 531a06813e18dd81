// The generic session's side of bans with players over real loopback
// connections: the banned-clients file merged at every entry into the initial
// state, and bans that disconnect the banned players at once.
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

  using TClient = Testing::TSessionClient;

  uint64_t gUnixNow = 1750000000;
  uint64_t FakeUnixClock_() { return gUnixNow; }

  class DedicatedSessionBansTest : public Testing::TPlayingSessionFixture<Testing::TTestDedicatedSession>
  {
  protected:
    DedicatedSessionBansTest() : TPlayingSessionFixture("bans") {}
  };
}

TEST_F(DedicatedSessionBansTest, BansAreMergedAtEveryEntryIntoTheInitialStateAndDisconnectBannedPlayers)
{
  // The list itself (merge, expiry, the file) is tested alone; here the session's side.
  gUnixNow = 1750000000;
  WriteFile("banned_clients.ini", "301=0\n304=" + std::to_string(gUnixNow) + "\n");
  // The first refresh is at start-up.
  FUnixClock = &FakeUnixClock_;
  StartSession("", "");
  EXPECT_TRUE(FLog.Has("Updating clients banned list"));
  EXPECT_TRUE(FSession->IsClientBanned(Network::TKovNetId(304)));

  // One second later the ban of 304 is over; a banned player in the session is
  // disconnected at the refresh, when a game ends.
  TClient* banned = Join(301);
  Join(304);
  gUnixNow += 1;
  FSession->EnterState(Testing::TestStateType::FirstTickOnly);
  FLog.Clear();
  FSession->EnterState(Testing::TestStateType::Initial);
  EXPECT_TRUE(FLog.Has("Updating clients banned list"));
  ASSERT_TRUE(WaitFor(banned, "199 0 24"));
  EXPECT_FALSE(InSession(301));
  EXPECT_TRUE(InSession(304));
  EXPECT_EQ(FSession->GetTimedBans().size(), 1u);

  // A ban given now disconnects at once; a next-game ban too.
  FSession->RequestBanClient(Network::TKovNetId(304), 2);
  EXPECT_FALSE(InSession(304));
  Join(305);
  FSession->RequestBanClientForNextGame(Network::TKovNetId(305));
  EXPECT_FALSE(InSession(305));
  EXPECT_EQ(FSession->GetNextGameBans().size(), 1u);
}
