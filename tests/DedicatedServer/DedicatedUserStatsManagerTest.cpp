// A user's statistics reads alone, through a fake user: out of a session the
// team reads are not even queued, without a database every read waits, and a
// killed reader takes nothing more.
#include <gtest/gtest.h>

#include "DedicatedServer/Headers/DedicatedUserStatsManager.h"
#include "TestSupport/CoreTestEnvironment.h"

using namespace Kovan;
using namespace Kovan::Dedicated;

namespace
{
  [[maybe_unused]] ::testing::Environment* const gEnv = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Strings);

  class TFakeUser final : public IDedicatedUserStatsOwner
  {
  public:
    Network::TKovNetId GetStatsUserId() const override { return Network::TKovNetId(101); }
    bool GetStatsSession(TUserStatsSession& outSession) const override
    {
      outSession = FSession;
      return FInSession;
    }
    void RequestChangeUserVarFromUserStats(const TUserStatistics&) override { ++FAnswers; }
    void RequestChangeUserVarFromTeamStats(const TUserStatistics&) override { ++FAnswers; }

    bool FInSession = false;
    TUserStatsSession FSession;
    int FAnswers = 0;
  };
}

TEST(DedicatedUserStatsManagerTest, ReadsWaitForASessionAndADatabaseAndEndWithKill)
{
  TFakeUser user;
  TDedicatedUserStatsManager manager(&user);
  manager.RequestTeamStats(Network::TKovNetId(7));
  EXPECT_EQ(manager.GetNbQueuedRequests(), 0u) << "a team read needs the session's game id";
  manager.RequestUserStats();
  EXPECT_EQ(manager.GetNbQueuedRequests(), 1u);

  user.FInSession = true;
  manager.RequestTeamStats(Network::TKovNetId(7));
  manager.LaunchNextRequestIFP();
  EXPECT_EQ(manager.GetNbQueuedRequests(), 2u);
  EXPECT_FALSE(manager.IsReading()) << "no database yet";

  manager.Kill();
  EXPECT_EQ(manager.GetNbQueuedRequests(), 0u);
  manager.RequestUserStats();
  manager.RequestTeamStats(Network::TKovNetId(7));
  EXPECT_EQ(manager.GetNbQueuedRequests(), 0u);
  EXPECT_EQ(user.FAnswers, 0);
}
