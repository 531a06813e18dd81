// The ban list alone, on a scratch "banned_clients.ini" and a fake clock: the
// merge of the file at every refresh (the longer ban wins, for ever over any
// date), expiry in memory and on disk, next-game bans, bans written at once and
// unbans that leave every section of the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "DedicatedServer/Headers/BanList.h"
#include "TestSupport/CoreTestEnvironment.h"
#include "TestSupport/LogCapture.h"
#include "TestSupport/ScratchDirectory.h"

using namespace Kovan;
using namespace Kovan::Dedicated;

namespace
{
  [[maybe_unused]] ::testing::Environment* const gEnv = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Strings);

  uint64_t gUnixNow = 1750000000;
  uint64_t FakeUnixClock_() { return gUnixNow; }

  class BanListTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      gUnixNow = 1750000000;
      FBans.SetFileName(FScratch.PathOf("banned_clients.ini").c_str());
      FBans.SetClock(&FakeUnixClock_);
    }

    // The end the list holds for a user, or "none".
    std::string End(uint64_t parId) const
    {
      const uint64_t* value = FBans.GetTimedBans().GetIFP(Network::TKovNetId(parId));
      return value != nullptr ? std::to_string(*value) : "none";
    }
    std::vector<std::string> FileLines() const
    {
      std::vector<std::string> lines;
      std::istringstream in(FScratch.Read("banned_clients.ini"));
      for (std::string line; std::getline(in, line);)
        if (!line.empty())
          lines.push_back(line);
      return lines;
    }
    bool FileHasKey(uint64_t parId) const
    {
      const std::string key = std::to_string(parId) + "=";
      for (const std::string& line : FileLines())
        if (line.rfind(key, 0) == 0)
          return true;
      return false;
    }
    static std::vector<uint64_t> Ids(const evector<Network::TKovNetId>& parIds)
    {
      std::vector<uint64_t> out;
      for (const Network::TKovNetId& id : parIds)
        out.push_back(id.ConvertToU64());
      std::sort(out.begin(), out.end());
      return out;
    }

    Testing::TLogCapture FLog;
    Testing::TScratchDirectory FScratch{"banlist"};
    TBanList FBans;
  };
}

TEST_F(BanListTest, RefreshMergesTheFileAndDropsExpiredBans)
{
  const std::string now = std::to_string(gUnixNow);
  FScratch.Write("banned_clients.ini", "301=0\n[a]\n302=1700000000\n303=1700000000\n[b]\n302=0\n303=1800000000\n304=" + now + "\n305=" +
                                         std::to_string(gUnixNow - 1) + "\n306=abc\n72057594037927946=0\n");
  EXPECT_EQ(Ids(FBans.Refresh()), (std::vector<uint64_t>{301, 302, 303, 304, 306}));
  EXPECT_TRUE(FLog.Has("Updating clients banned list"));
  // The longest ban wins, for ever over any date; a ban ending this second still holds.
  EXPECT_EQ(End(301), "0");
  EXPECT_EQ(End(302), "0");
  EXPECT_EQ(End(303), "1800000000");
  EXPECT_EQ(End(304), now);
  EXPECT_EQ(End(305), "none");
  EXPECT_EQ(End(306), "0");  // not a number: for ever
  EXPECT_EQ(FBans.GetTimedBans().size(), 5u);
  EXPECT_FALSE(FileHasKey(305));

  // One second later the ban of 304 is gone from memory and file.
  gUnixNow += 1;
  EXPECT_EQ(Ids(FBans.Refresh()), (std::vector<uint64_t>{301, 302, 303, 306}));
  EXPECT_EQ(End(304), "none");
  EXPECT_FALSE(FileHasKey(304));

  // A list that starts anew (a restart) finds the same bans.
  TBanList restarted;
  restarted.SetFileName(FScratch.PathOf("banned_clients.ini").c_str());
  restarted.SetClock(&FakeUnixClock_);
  restarted.Refresh();
  EXPECT_TRUE(restarted.IsBanned(Network::TKovNetId(303)));
  EXPECT_FALSE(restarted.IsBanned(Network::TKovNetId(304)));
}

TEST_F(BanListTest, BansUnbansAndTheirEnds)
{
  // Next-game bans refuse until the refresh, and never reach the file.
  EXPECT_TRUE(FBans.BanForNextGame(Network::TKovNetId(307)));
  EXPECT_TRUE(FLog.Has("Client 307 has been banned for next game"));
  EXPECT_TRUE(FBans.IsBanned(Network::TKovNetId(307)));
  EXPECT_TRUE(FileLines().empty());
  FBans.Refresh();
  EXPECT_FALSE(FBans.IsBanned(Network::TKovNetId(307)));

  // A timed ban is on disk at once and ends by itself; an expired one is erased
  // by the check between refreshes.
  EXPECT_TRUE(FBans.Ban(Network::TKovNetId(308), 2));
  EXPECT_TRUE(FLog.Has("Client 308 has been banned during 2 hours"));
  const std::string ends = std::to_string(gUnixNow + 7200);
  EXPECT_EQ(End(308), ends);
  EXPECT_EQ(FileLines(), std::vector<std::string>{"308=" + ends});
  gUnixNow += 7200;
  EXPECT_TRUE(FBans.IsBanned(Network::TKovNetId(308)));
  gUnixNow += 1;
  EXPECT_FALSE(FBans.IsBanned(Network::TKovNetId(308)));
  EXPECT_EQ(End(308), "none");

  // Shortening a permanent ban holds until the next merge, where the file's wins.
  EXPECT_TRUE(FBans.Ban(Network::TKovNetId(301), 0));
  EXPECT_TRUE(FLog.Has("Client 301 has been banned forever"));
  EXPECT_TRUE(FBans.Ban(Network::TKovNetId(301), 2));
  EXPECT_EQ(End(301), std::to_string(gUnixNow + 7200));
  EXPECT_TRUE(FileHasKey(301));
  FBans.Refresh();
  EXPECT_EQ(End(301), "0");
  // Hours beyond what the clock counts never end by date.
  EXPECT_TRUE(FBans.Ban(Network::TKovNetId(309), ~uint64_t(0) / 2));
  EXPECT_EQ(End(309), std::to_string(~uint64_t(0)));

  // What is not a user identity is neither banned nor unbanned.
  FLog.Clear();
  EXPECT_FALSE(FBans.Ban(Network::TKovNetId(72057594037927946ull), 0));
  EXPECT_FALSE(FBans.Ban(Network::TKovNetId(), 0));
  EXPECT_FALSE(FBans.BanForNextGame(Network::TKovNetId()));
  EXPECT_FALSE(FBans.Unban(Network::TKovNetId()));
  EXPECT_TRUE(FLog.Lines().empty());
  EXPECT_EQ(FBans.GetTimedBans().size(), 2u);

  // An unban lifts both kinds and leaves every section of the file, so no merge brings it back.
  FScratch.Write("banned_clients.ini", FScratch.Read("banned_clients.ini") + "[old]\n302=0\n");
  FBans.Refresh();
  EXPECT_TRUE(FBans.BanForNextGame(Network::TKovNetId(302)));
  EXPECT_TRUE(FBans.Unban(Network::TKovNetId(302)));
  EXPECT_TRUE(FLog.Has("Client 302 has been unbanned"));
  EXPECT_FALSE(FileHasKey(302));
  EXPECT_FALSE(FBans.IsBanned(Network::TKovNetId(302)));
  FBans.Refresh();
  EXPECT_FALSE(FBans.IsBanned(Network::TKovNetId(302)));
  EXPECT_TRUE(FBans.IsBanned(Network::TKovNetId(301)));
}
