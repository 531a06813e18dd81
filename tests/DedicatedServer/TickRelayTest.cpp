// The tick relay alone, with a fake owner (its users, a test clock, a recording
// log): each tick's actions go to every player in user order in one shared
// block, the action cap per tick, digests compared only within the kept window,
// late players reported once per check period, and the tick clock.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "DedicatedServer/Headers/TickRelay.h"
#include "KovNetworkBase/Headers/SharedFrame.h"
#include "TestSupport/CoreTestEnvironment.h"
#include "TestSupport/LogCapture.h"
#include "TestSupport/WireBytes.h"

using namespace Kovan;
using namespace Kovan::Dedicated;

namespace
{
  [[maybe_unused]] ::testing::Environment* const gEnv = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Strings);

  struct TFakeUser
  {
    TPlayerTickState State;
    uint64_t Id = 0;
    uint32_t IngameId = 0;
    bool Plays = true;
  };

  // A tick packet (channel 100: u32 tick, u32 in-game id, u32 count, u16 size,
  // actions, host order) as "d TICK ID COUNT ACTIONS".
  std::string TickPacketText(uint8_t parChannel, const uint8_t* parBytes, size_t parSize)
  {
    if (parChannel != 100 || parSize < 14)
      return "not a tick packet";
    uint32_t tick, id, count;
    uint16_t size;
    std::memcpy(&tick, parBytes, 4);
    std::memcpy(&id, parBytes + 4, 4);
    std::memcpy(&count, parBytes + 8, 4);
    std::memcpy(&size, parBytes + 12, 2);
    if (size_t(size) + 14 != parSize)
      return "bad size";
    return "d " + std::to_string(tick) + " " + std::to_string(id) + " " + std::to_string(count) + " " +
           std::string(reinterpret_cast<const char*>(parBytes + 14), size);
  }

  class TFakeOwner final : public ITickRelayOwner
  {
  public:
    THighPerformanceCounter Clock;
    bool State = true;
    bool Ticks = true;
    bool FirstTick = false;
    bool KickLate = true;
    std::vector<std::unique_ptr<TFakeUser>> Users;
    std::vector<size_t> SentTo;
    std::vector<Network::TSharedFramePtr> Blocks;
    std::vector<std::string> Record;
    std::vector<uint64_t> Kicked;
    // A kick of this user also drops that one, as a state change can.
    uint64_t KickAlsoDropsOf = 0, KickAlsoDrops = 0;

    TFakeUser& Add(uint64_t parId, uint32_t parIngameId, bool parPlays = true)
    {
      Users.push_back(std::make_unique<TFakeUser>());
      Users.back()->Id = parId;
      Users.back()->IngameId = parIngameId;
      Users.back()->Plays = parPlays;
      return *Users.back();
    }
    void SetMs(double parMs) { Clock = GetHighPerformanceFromMilliSec(parMs); }

    THighPerformanceCounter Now() const override { return Clock; }
    double SecondsInMs(double parSeconds) const override { return parSeconds * 1000.0; }
    bool HasState() const override { return State; }
    bool NeedsTicks() const override { return State && Ticks; }
    bool NeedsFirstTick() const override { return State && FirstTick; }
    bool KicksLatePlayers() const override { return State && KickLate; }
    size_t GetNbTickUsers() const override { return Users.size(); }
    TTickRelayUser GetTickUser(size_t parIndex) const override
    {
      TFakeUser& user = *Users.at(parIndex);
      return TTickRelayUser{&user.State, user.Id, user.IngameId, user.Plays};
    }
    void SendTickBlock(size_t parIndex, const Network::TSharedFramePtr& parBlock) override
    {
      SentTo.push_back(parIndex);
      Blocks.push_back(parBlock);
    }
    void KickLatePlayer(const TPlayerTickState* parState) override
    {
      for (size_t i = 0; i < Users.size(); ++i)
        if (&Users[i]->State == parState)
        {
          const uint64_t id = Users[i]->Id;
          Kicked.push_back(id);
          Users.erase(Users.begin() + std::ptrdiff_t(i));
          if (id == KickAlsoDropsOf)
            Drop(KickAlsoDrops);
          return;
        }
    }
    void OnTicksStarted(uint32_t parTickRate) override { Record.push_back("started " + std::to_string(parTickRate)); }
    void RecordTickStart(uint32_t parTick) override { Record.push_back("tick " + std::to_string(parTick)); }
    void RecordTickPacket(const Network::TNetworkPacketPtr& parTickPacket) override
    {
      Record.push_back(TickPacketText(parTickPacket->Channel, parTickPacket->Data(), parTickPacket->DataSize));
    }
    void RecordTickEnd(uint32_t parTick) override { Record.push_back("end " + std::to_string(parTick)); }
    void OnTicksEnded(bool parDesyncDetected) override { Record.push_back(parDesyncDetected ? "ended desync" : "ended"); }

  private:
    void Drop(uint64_t parId)
    {
      for (size_t i = 0; i < Users.size(); ++i)
        if (Users[i]->Id == parId)
        {
          Users.erase(Users.begin() + std::ptrdiff_t(i));
          return;
        }
    }
  };

  Network::TNetworkPacketPtr Packet(const std::string& parBytes)
  {
    return Network::TNetworkPacket::FromData(parBytes.data(), uint16_t(parBytes.size()));
  }

  // The frames of a block (2-byte big-endian length, 194, u64 sender big-endian,
  // the tick packet with its channel byte) as "SENDER: tick packet".
  std::vector<std::string> BlockFrames(const Network::TSharedFramePtr& parBlock)
  {
    std::vector<std::string> out;
    const std::string bytes(reinterpret_cast<const char*>(parBlock->Bytes()), parBlock->Size());
    size_t at = 0;
    while (at < bytes.size())
    {
      const size_t length = (size_t(uint8_t(bytes.at(at))) << 8) | uint8_t(bytes.at(at + 1));
      if (length < 10 || at + 2 + length > bytes.size() || uint8_t(bytes[at + 2]) != 194)
        return {"malformed block"};
      const uint64_t sender = Testing::ReadBe64(bytes, at + 3);
      const uint8_t* inner = parBlock->Bytes() + at + 12;
      out.push_back(std::to_string(sender) + ": " + TickPacketText(inner[-1], inner, length - 10));
      at += 2 + length;
    }
    return out;
  }

  MD5Digest Digest(uint8_t parFirst)
  {
    MD5Digest digest{};
    digest.Bytes[0] = parFirst;
    return digest;
  }

  void CloseTicks(TTickRelay& parRelay, uint32_t parCount)
  {
    for (uint32_t i = 0; i < parCount; ++i)
      parRelay.OnNewTickOccured();
  }
}

TEST(TickRelayTest, ActionsOfATickGoToEveryPlayerInUserOrderInOneSharedBlock)
{
  TFakeOwner owner;
  TTickRelay relay(owner);
  TFakeUser& a = owner.Add(101, 0);
  owner.Add(900, 5, false);  // an AI
  TFakeUser& b = owner.Add(102, 1);
  owner.Add(103, 7, false);  // in the wait queue
  TFakeUser& c = owner.Add(104, 2);
  relay.OnNeedTickManagement(owner.Clock);
  ASSERT_TRUE(relay.AddActionsIFP(c.State, Network::TKovNetId(104), Packet("xyz")));
  ASSERT_TRUE(relay.AddActionsIFP(a.State, Network::TKovNetId(101), Packet("ab")));
  ASSERT_TRUE(relay.AddActionsIFP(a.State, Network::TKovNetId(101), Packet("cd")));
  relay.OnNewTickOccured();

  // Only the players receive, all of them the same block, the sender too.
  EXPECT_EQ(owner.SentTo, (std::vector<size_t>{0, 2, 4}));
  ASSERT_EQ(owner.Blocks.size(), 3u);
  EXPECT_EQ(owner.Blocks[0].Get(), owner.Blocks[1].Get());
  EXPECT_EQ(owner.Blocks[0].Get(), owner.Blocks[2].Get());
  EXPECT_EQ(BlockFrames(owner.Blocks[0]), (std::vector<std::string>{"101: d 0 0 2 abcd", "102: d 0 1 0 ", "104: d 0 2 1 xyz"}));
  EXPECT_EQ(owner.Record,
            (std::vector<std::string>{"started 10", "tick 0", "d 0 0 2 abcd", "d 0 1 0 ", "d 0 2 1 xyz", "end 0"}));
  EXPECT_EQ(relay.GetCurrentTick(), 1u);

  // The next tick starts empty.
  EXPECT_EQ(b.State.GetActionsCount(), 0u);
  owner.Blocks.clear();
  relay.OnNewTickOccured();
  ASSERT_EQ(owner.Blocks.size(), 3u);
  EXPECT_EQ(BlockFrames(owner.Blocks[0]), (std::vector<std::string>{"101: d 1 0 0 ", "102: d 1 1 0 ", "104: d 1 2 0 "}));

  // Nobody playing: the tick is still recorded, nothing is sent.
  for (auto& user : owner.Users)
    user->Plays = false;
  owner.Blocks.clear();
  owner.Record.clear();
  relay.OnNewTickOccured();
  EXPECT_TRUE(owner.Blocks.empty());
  EXPECT_EQ(owner.Record, (std::vector<std::string>{"tick 2", "end 2"}));
}

TEST(TickRelayTest, ActionsOfOneTickAreCappedAndEmptyOnesRefused)
{
  Testing::TLogCapture log;
  TFakeOwner owner;
  TTickRelay relay(owner);
  TFakeUser& a = owner.Add(101, 0);
  const Network::TKovNetId id(101);
  EXPECT_FALSE(relay.AddActionsIFP(a.State, id, Network::TNetworkPacketPtr()));
  EXPECT_FALSE(relay.AddActionsIFP(a.State, id, Packet("")));
  EXPECT_TRUE(relay.AddActionsIFP(a.State, id, Packet(std::string(4000, 'x'))));
  EXPECT_TRUE(relay.AddActionsIFP(a.State, id, Packet(std::string(TPlayerTickState::MAX_ACTIONS_BYTES_PER_TICK - 4000, 'y'))));
  EXPECT_FALSE(relay.AddActionsIFP(a.State, id, Packet("z")));
  EXPECT_EQ(a.State.GetActionsCount(), 2u);
  EXPECT_EQ(a.State.GetActionsSize(), size_t(TPlayerTickState::MAX_ACTIONS_BYTES_PER_TICK));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Dropping user action packet, invalid format (client 101)",
                                                   "Dropping user action packet, invalid format (client 101)",
                                                   "Dropping user action packet, flooding (client 101)"}));
  // A full tick is relayed whole; the cap holds per tick.
  relay.OnNewTickOccured();
  ASSERT_EQ(owner.Blocks.size(), 1u);
  const std::vector<std::string> frames = BlockFrames(owner.Blocks[0]);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], "101: d 0 0 2 " + std::string(4000, 'x') + std::string(TPlayerTickState::MAX_ACTIONS_BYTES_PER_TICK - 4000, 'y'));
  EXPECT_TRUE(relay.AddActionsIFP(a.State, id, Packet("z")));
}

TEST(TickRelayTest, DigestsAreComparedOnlyWithinTheKeptWindow)
{
  // How far before the current tick both digests are given (negative: a tick not
  // yet closed), whether they differ, and whether the game is then desynchronised.
  struct TCase
  {
    int64_t Back;
    bool Differ;
    bool Desync;
  };
  const uint32_t window = TTickRelay::NbTicksOfDigestsKept;
  const TCase cases[] = {
    {1, false, false},         {0, true, true}, {1, true, true}, {int64_t(window), true, true}, {int64_t(window) + 1, true, false},
    {-1, true, false},
  };
  for (const TCase& c : cases)
  {
    TFakeOwner owner;
    TTickRelay relay(owner);
    relay.OnNeedTickManagement(owner.Clock);
    CloseTicks(relay, 400);
    const uint32_t tick = uint32_t(int64_t(relay.GetCurrentTick()) - c.Back);
    relay.AddChecksumForTick(tick, Digest(1));
    relay.AddChecksumForTick(tick, Digest(c.Differ ? 2 : 1));
    EXPECT_EQ(relay.IsDesyncDetected(), c.Desync) << "back " << c.Back;
  }

  // The table keeps the window only; a new game forgets it and the desync.
  TFakeOwner owner;
  TTickRelay relay(owner);
  relay.OnNeedTickManagement(owner.Clock);
  for (uint32_t i = 0; i < 400; ++i)
  {
    relay.AddChecksumForTick(relay.GetCurrentTick(), Digest(1));
    relay.OnNewTickOccured();
  }
  EXPECT_EQ(relay.GetNbDigestsKept(), size_t(window));
  relay.AddChecksumForTick(relay.GetCurrentTick() - 1, Digest(2));
  ASSERT_TRUE(relay.IsDesyncDetected());
  relay.OnNoMoreNeedTickManagement(owner.Clock);
  EXPECT_EQ(owner.Record.back(), "ended desync");
  relay.OnNeedTickManagement(owner.Clock);
  EXPECT_FALSE(relay.IsDesyncDetected());
  EXPECT_EQ(relay.GetNbDigestsKept(), 0u);
}

TEST(TickRelayTest, PlayersTooFarBehindAreReportedOncePerCheckPeriod)
{
  TFakeOwner owner;
  TTickRelay relay(owner);
  TFakeUser& a = owner.Add(101, 0);
  TFakeUser& b = owner.Add(102, 1);
  TFakeUser& c = owner.Add(103, 2);
  TFakeUser& d = owner.Add(104, 3);
  owner.Add(900, 4, false);  // an AI never digests, and is never late
  owner.SetMs(1000);
  relay.Process(owner.Clock);  // starts the clock (ticks of 100 ms) and the check period
  ASSERT_TRUE(relay.IsTickManagementRunning());
  CloseTicks(relay, 302);
  // 30 s of ticks behind is the limit: 300 ticks is not late, 301 is.
  relay.OnDigestReceived(a.State, 301, Digest(1));
  relay.OnDigestReceived(b.State, 2, Digest(1));
  relay.OnDigestReceived(c.State, 1, Digest(1));
  relay.OnDigestReceived(d.State, 100000, Digest(1));  // a tick not yet closed does not count
  EXPECT_EQ(a.State.GetLastTickReceived(), 301u);
  EXPECT_EQ(d.State.GetLastTickReceived(), 0u);

  owner.SetMs(1999);
  relay.KickPlayerWhoAreTooLateIFN();
  EXPECT_TRUE(owner.Kicked.empty());
  // Kicking C drops D as well: D is not reported again.
  owner.KickAlsoDropsOf = 103;
  owner.KickAlsoDrops = 104;
  owner.SetMs(2000);
  relay.KickPlayerWhoAreTooLateIFN();
  EXPECT_EQ(owner.Kicked, (std::vector<uint64_t>{103}));
  ASSERT_EQ(owner.Users.size(), 3u);

  // B falls one tick further behind: not before the next period, and not while the state does not ask.
  relay.OnNewTickOccured();
  owner.SetMs(2999);
  relay.KickPlayerWhoAreTooLateIFN();
  owner.KickLate = false;
  owner.SetMs(3000);
  relay.KickPlayerWhoAreTooLateIFN();
  EXPECT_EQ(owner.Kicked, (std::vector<uint64_t>{103}));
  owner.KickLate = true;
  relay.KickPlayerWhoAreTooLateIFN();
  EXPECT_EQ(owner.Kicked, (std::vector<uint64_t>{103, 102}));

  // A new game from tick 0: A's last digest is ahead of the clock, which is not late.
  relay.OnNoMoreNeedTickManagement(owner.Clock);
  relay.OnNeedTickManagement(owner.Clock);
  owner.SetMs(5000);
  relay.KickPlayerWhoAreTooLateIFN();
  EXPECT_EQ(owner.Kicked, (std::vector<uint64_t>{103, 102}));
}

TEST(TickRelayTest, TickSizeFromTheTickRate)
{
  struct TCase
  {
    const char* Text;
    uint32_t Rate;
    double SizeMs;
  };
  const TCase cases[] = {
    {nullptr, 0, 100.0}, {"0", 0, 100.0}, {"10", 10, 100.0}, {"20", 20, 50.0}, {"abc", 0, 100.0},
    // The quotient in single precision, as the clients compute it.
    {"30", 30, double(1000.0f / 30.0f)},
  };
  for (const TCase& c : cases)
  {
    TFakeOwner owner;
    TTickRelay relay(owner);
    EXPECT_EQ(relay.UpdateTickSize(c.Text), c.SizeMs) << (c.Text != nullptr ? c.Text : "null");
    EXPECT_EQ(relay.GetTickRate(), c.Rate);
    EXPECT_EQ(relay.GetTickSizeInMs(), c.SizeMs);
  }
}

TEST(TickRelayTest, TheClockClosesOneDueTickPerPassWhileTheStateAsks)
{
  const double inf = std::numeric_limits<double>::infinity();
  TFakeOwner owner;
  TTickRelay relay(owner);
  owner.Ticks = false;
  owner.SetMs(10000);
  relay.Process(owner.Clock);
  EXPECT_FALSE(relay.IsTickManagementRunning());
  EXPECT_EQ(relay.GetMsUntilNextTick(), inf);

  owner.Ticks = true;
  relay.Process(owner.Clock);
  ASSERT_TRUE(relay.IsTickManagementRunning());
  EXPECT_EQ(owner.Record, (std::vector<std::string>{"started 10"}));
  EXPECT_EQ(relay.GetCurrentTick(), 0u);  // tick 0 closes once any time has passed
  EXPECT_NEAR(relay.GetMsUntilNextTick(), 0.0, 1e-6);
  owner.SetMs(10001);
  relay.Process(owner.Clock);
  EXPECT_EQ(relay.GetCurrentTick(), 1u);
  EXPECT_NEAR(relay.GetMsUntilNextTick(), 99.0, 1e-6);
  // A server that fell behind catches up one tick per pass.
  owner.SetMs(11001);
  relay.Process(owner.Clock);
  EXPECT_EQ(relay.GetCurrentTick(), 2u);
  EXPECT_NEAR(relay.GetMsUntilNextTick(), -801.0, 1e-6);
  relay.Process(owner.Clock);
  EXPECT_EQ(relay.GetCurrentTick(), 3u);
  // A reset restarts the clock from now.
  relay.RequestResetDateFirstTick();
  EXPECT_NEAR(relay.GetMsUntilNextTick(), 300.0, 1e-6);

  // No state: nothing moves.
  owner.State = false;
  owner.SetMs(20000);
  relay.Process(owner.Clock);
  EXPECT_EQ(relay.GetCurrentTick(), 3u);
  owner.State = true;

  // A state that needs the first tick only: no tick is due, none closes.
  owner.Ticks = false;
  owner.FirstTick = true;
  EXPECT_EQ(relay.GetMsUntilNextTick(), inf);
  relay.Process(owner.Clock);
  EXPECT_EQ(relay.GetCurrentTick(), 3u);

  // Ticks no longer asked for: the last tick closes, the recording ends, the
  // clock stops at tick 0 and every user's actions are forgotten.
  TFakeUser& queued = owner.Add(102, 1, false);
  ASSERT_TRUE(relay.AddActionsIFP(queued.State, Network::TKovNetId(102), Packet("q")));
  owner.FirstTick = false;
  owner.Record.clear();
  relay.Process(owner.Clock);
  EXPECT_FALSE(relay.IsTickManagementRunning());
  EXPECT_EQ(relay.GetCurrentTick(), 0u);
  EXPECT_EQ(owner.Record, (std::vector<std::string>{"tick 3", "end 3", "ended"}));
  EXPECT_EQ(queued.State.GetActionsCount(), 0u);

  // A game whose state needs the first tick only closes tick 0 and no other.
  owner.FirstTick = true;
  owner.SetMs(30000);
  relay.Process(owner.Clock);
  owner.SetMs(30001);
  relay.Process(owner.Clock);
  owner.SetMs(31000);
  relay.Process(owner.Clock);
  EXPECT_EQ(relay.GetCurrentTick(), 1u);
}
