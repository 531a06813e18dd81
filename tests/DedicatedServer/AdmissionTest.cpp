// The admission component alone, before a fake session: which check refuses a
// login when several would (the order gives the client its reason), the
// session's own checks and link taking their turn, and what a spectator is
// asked; which pending login yields its place when the list is full; how
// often failed statistics reads are logged. The whole login over the real
// program is in AdmissionProgramTest.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <set>
#include <string>
#include <vector>

#include "DedicatedServer/Headers/Admission.h"
#include "DedicatedServer/Headers/DedicatedPropertyNames.h"
#include "DedicatedMmsCommon/Headers/DedicatedMmsMessages.h"
#include "TestSupport/CoreTestEnvironment.h"
#include "TestSupport/LimitedLog.h"
#include "TestSupport/LogCapture.h"

using namespace Kovan;
using namespace Kovan::Dedicated;
namespace OperationResult = Kovan::MMS::OperationResult;

namespace
{
  [[maybe_unused]] ::testing::Environment* const gEnv = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Strings);

  constexpr uint64_t AI_KIND_ID = (uint64_t(3) << 56) | 9;

  // The clock of the admission's log lines, moved by hand.
  double gNowSeconds = 100.0;
  THighPerformanceCounter FakeClock() { return GetHighPerformanceFromSec(gNowSeconds); }

  class TFakeSession final : public IAdmissionSession
  {
  public:
    Network::TPacketHelperBase* GetClientFrameHelper() const override { return nullptr; }
    Network::TRateLimitingGroup* GetClientRateLimitingGroup() const override { return nullptr; }
    bool SendTicketToMms(const MMS::TDedicatedMmsRequestValidatePlayer&) override { return true; }
    Network::TNetworkOperationManager* GetOperationManager() const override { return nullptr; }
    Network::TDatabaseAccesser* GetStatisticsDatabase() const override { return nullptr; }
    uint32_t GetStatisticsGameId() const override { return 7; }
    bool AcceptsAnyGameVersion() const override { return FAnyVersion; }
    const estring* GetAdmissionProperty(const estring& parName) const override
    {
      if (parName == DedicatedVarVersion)
        return &FVersion;
      if (parName == DedicatedVarAllowObservers)
        return &FAllowObservers;
      return nullptr;
    }
    bool IsBannedFromSession(const Network::TKovNetId&) override { return FBanned; }
    bool IsStopping() const override { return false; }
    bool HasFreePlayerSeat() const override { return FSeat; }
    bool HasPlayer(const Network::TKovNetId&) const override { return FPlaying; }
    OperationResult::Type CheckPlayerMayJoinNow(const Network::TKovNetId&, bool) const override { return FNow; }
    bool LinkAdmittedPlayerFromLogin(Network::TBufferEventSocket*, const sockaddr_storage&, const Network::TKovNetId& parUserId,
                                     const estring&, const TUserStatistics&) override
    {
      FLinked.push_back(parUserId.ConvertToU64());
      return FLinkWorks;
    }
    bool LinkAdmittedSpectator(Network::TBufferEventSocket*, const sockaddr_storage&, const Network::TKovNetId& parUserId,
                               uint32_t* outReason) override
    {
      FLinked.push_back(parUserId.ConvertToU64());
      *outReason = FSpectatorLink;
      return FSpectatorLink == OperationResult::Success;
    }

    bool FAnyVersion = false;
    estring FVersion = "1.0";
    estring FAllowObservers = "1";
    bool FBanned = false;
    bool FSeat = true;
    bool FPlaying = false;
    OperationResult::Type FNow = OperationResult::Success;
    bool FLinkWorks = true;
    uint32_t FSpectatorLink = OperationResult::Success;
    std::vector<uint64_t> FLinked;
  };

  // What a fresh session says, changed by the case; the login's id and version.
  struct TCase
  {
    const char* What;
    uint64_t Id;
    const char* Version;
    bool NoSeat, Banned, Playing, LinkFails;
    OperationResult::Type Now;
    uint32_t Expected;  // 0: linked
  };

  class AdmissionTest : public ::testing::Test
  {
  protected:
    // The verdict on one login of a player or a spectator, as the session's fake sees it.
    uint32_t Verdict(const TCase& parCase, bool parSpectator)
    {
      FSession.FSeat = !parCase.NoSeat;
      FSession.FBanned = parCase.Banned;
      FSession.FPlaying = parCase.Playing;
      FSession.FLinkWorks = !parCase.LinkFails;
      FSession.FNow = parCase.Now;
      TUserWaitingForLogin pending(&FAdmission, nullptr, sockaddr_storage{});
      pending.FUserId = Network::TKovNetId(parCase.Id);
      pending.FGameVersion = parCase.Version;
      OperationResult::Type reason = OperationResult::Success;
      const bool linked = parSpectator ? FAdmission.LinkObsInSessionIFP(&pending, TUserStatistics(), &reason)
                                       : FAdmission.LinkPlayerInSessionIFP(&pending, TUserStatistics(), &reason);
      return linked ? 0u : uint32_t(reason);
    }

    void SetUp() override
    {
      gNowSeconds = 100.0;
      FAdmission.SetLogClock(&FakeClock);
    }

    TFakeSession FSession;
    TAdmission FAdmission{FSession};
  };

  sockaddr_storage Peer_(const char* parAddress, uint16_t parPort)
  {
    sockaddr_storage peer = {};
    auto& in = reinterpret_cast<sockaddr_in&>(peer);
    in.sin_family = AF_INET;
    in.sin_port = htons(parPort);
    inet_pton(AF_INET, parAddress, &in.sin_addr);
    return peer;
  }

  // Pending logins without sockets, owned by the admission once added.
  class PendingPlacesTest : public AdmissionTest
  {
  protected:
    // A pending login from the address, accepted at that date, in that state,
    // marked with the id so that tests can find it again.
    TUserWaitingForLogin* Add(const char* parAddress, uint64_t parDate, TUserLoginState::Type parState, uint64_t parMark)
    {
      auto* pending = new TUserWaitingForLogin(&FAdmission, nullptr, Peer_(parAddress, uint16_t(1024 + parMark % 50000)));
      pending->FStartDate = THighPerformanceCounter(parDate);
      pending->FState = parState;
      pending->FUserId = Network::TKovNetId(parMark);
      EXPECT_TRUE(FAdmission.AddUser_IFP(pending)) << parMark;
      return pending;
    }
    // The list filled with idle connections, 16 from each of 127.0.0.2 on,
    // marked 1000 on and accepted in that order.
    void Fill()
    {
      for (uint32_t i = 0; i < TAdmission::LoginTimeoutQueueMaxCapacity; ++i)
        Add(("127.0.0." + std::to_string(2 + i / TAdmission::MaxPendingLoginsPerAddress)).c_str(), 100 + i, TUserLoginState::Connecting, 1000 + i);
    }
    bool Present(uint64_t parMark) const { return FAdmission.GetUser_IFP(Network::TKovNetId(parMark)) != nullptr; }

    Testing::TLogCapture FLog;
  };
}

TEST_F(AdmissionTest, APlayerIsRefusedForTheFirstCheckThatFails)
{
  const OperationResult::Type ok = OperationResult::Success;
  const TCase cases[] = {
    {"admitted", 101, "1.0", false, false, false, false, ok, 0},
    {"an AI's identity before anything", AI_KIND_ID, "2.0", true, true, true, false, ok, OperationResult::ConnectionLost},
    {"no seat before a ban", 101, "2.0", true, true, true, false, ok, OperationResult::Full},
    {"a ban before the version", 101, "2.0", false, true, true, false, ok, OperationResult::BannedFromDedicatedServer},
    {"the version before the identity playing", 101, "2.0", false, false, true, false, ok, OperationResult::IncorrectVersion},
    {"no version at all", 101, "", false, false, false, false, ok, OperationResult::IncorrectVersion},
    {"already playing before the state", 101, "1.0", false, false, true, false, OperationResult::NotAvailable, OperationResult::AlreadyInSession},
    {"the state's reason", 101, "1.0", false, false, false, false, OperationResult::CannotJoinWhilePlaying, OperationResult::CannotJoinWhilePlaying},
    {"a link that fails", 101, "1.0", false, false, false, true, ok, OperationResult::ConnectionLost},
  };
  for (const TCase& c : cases)
  {
    FSession.FLinked.clear();
    EXPECT_EQ(Verdict(c, false), c.Expected) << c.What;
    // Only a login past every check reaches the link.
    EXPECT_EQ(FSession.FLinked.size(), c.Expected == 0 || c.LinkFails ? 1u : 0u) << c.What;
  }
}

TEST_F(AdmissionTest, ASpectatorNeedsObserversAllowedAndIsNotAskedForASeat)
{
  const OperationResult::Type ok = OperationResult::Success;
  EXPECT_EQ(Verdict({"no seat, playing", 201, "1.0", true, false, true, false, OperationResult::NotAvailable, 0}, true), 0u);
  EXPECT_EQ(Verdict({"banned", 201, "1.0", false, true, false, false, ok, 0}, true), uint32_t(OperationResult::BannedFromDedicatedServer));
  EXPECT_EQ(Verdict({"AI id", AI_KIND_ID, "1.0", false, true, false, false, ok, 0}, true), uint32_t(OperationResult::ConnectionLost));
  EXPECT_EQ(Verdict({"version", 201, "2.0", false, false, false, false, ok, 0}, true), uint32_t(OperationResult::IncorrectVersion));
  FSession.FSpectatorLink = OperationResult::Full;
  EXPECT_EQ(Verdict({"the spectators' cap", 201, "1.0", false, false, false, false, ok, 0}, true), uint32_t(OperationResult::Full));
  FSession.FAllowObservers = "0";
  EXPECT_EQ(Verdict({"not allowed, before all", AI_KIND_ID, "2.0", false, true, false, false, ok, 0}, true),
            uint32_t(OperationResult::NotAvailable));
}

TEST_F(AdmissionTest, TheVersionMustMatchUnlessTheSessionTakesAnyAndHasNone)
{
  EXPECT_TRUE(FAdmission.AllowPendingClientWithGameVersion("1.0"));
  EXPECT_FALSE(FAdmission.AllowPendingClientWithGameVersion("1.1"));
  FSession.FVersion = "0";
  EXPECT_FALSE(FAdmission.AllowPendingClientWithGameVersion("1.1"));
  FSession.FAnyVersion = true;
  EXPECT_TRUE(FAdmission.AllowPendingClientWithGameVersion("1.1"));
  EXPECT_FALSE(FAdmission.AllowPendingClientWithGameVersion("")) << "a client always names its version";
}

TEST_F(PendingPlacesTest, TheOldestIdleLoginOfTheAddressHoldingMostYieldsItsPlace)
{
  constexpr auto idle = TUserLoginState::Connecting;
  constexpr auto validating = TUserLoginState::WaitingMmsValidation;
  constexpr auto stats = TUserLoginState::WaitingClientStats;
  struct TLogin
  {
    const char* Address;
    uint64_t Date;
    TUserLoginState::Type State;
  };
  struct TChoice
  {
    const char* What;
    std::vector<TLogin> Logins;
    int Expected;  // index in Logins, -1: none
  };
  const TChoice cases[] = {
    {"none pending", {}, -1},
    {"the address holding most, not the oldest login",
     {{"127.0.0.2", 1, idle}, {"127.0.0.3", 5, idle}, {"127.0.0.3", 3, idle}, {"127.0.0.3", 4, idle}}, 2},
    {"its places waiting for a verdict count, but keep theirs",
     {{"127.0.0.2", 1, idle}, {"127.0.0.2", 2, idle}, {"127.0.0.3", 3, validating}, {"127.0.0.3", 4, stats}, {"127.0.0.3", 5, idle}}, 4},
    {"an address whose logins all wait is passed over",
     {{"127.0.0.3", 1, validating}, {"127.0.0.3", 2, validating}, {"127.0.0.3", 3, stats}, {"127.0.0.2", 6, idle}, {"127.0.0.2", 5, idle}}, 4},
    {"addresses holding as many: the oldest of them",
     {{"127.0.0.2", 4, idle}, {"127.0.0.3", 2, idle}, {"127.0.0.2", 3, idle}, {"127.0.0.3", 6, idle}, {"127.0.0.4", 1, idle}}, 1},
    {"every login sent its init message", {{"127.0.0.2", 1, validating}, {"127.0.0.3", 2, stats}}, -1},
  };
  uint64_t mark = 1;
  for (const TChoice& c : cases)
  {
    FAdmission.ClearAllConnectingUsers();
    std::vector<TUserWaitingForLogin*> added;
    for (const TLogin& login : c.Logins)
      added.push_back(Add(login.Address, login.Date, login.State, mark++));
    EXPECT_EQ(FAdmission.GetLoginYieldingPlace_IFP(), c.Expected < 0 ? nullptr : added[size_t(c.Expected)]) << c.What;
  }
}

TEST_F(PendingPlacesTest, ANewcomerOnAFullListTakesTheYieldingPlaceUnlessItsAddressIsAtItsCap)
{
  Fill();
  ASSERT_EQ(FAdmission.GetNbPendingClients(), TAdmission::LoginTimeoutQueueMaxCapacity);
  // 127.0.0.2 holds 16 and its first login, the oldest of all, has sent its
  // init message: its second yields, then its third.
  FAdmission.GetUser_IFP(Network::TKovNetId(1000))->FState = TUserLoginState::WaitingMmsValidation;
  FAdmission.AddNewUserPendingConnection(nullptr, Peer_("127.0.0.200", 4000));
  EXPECT_EQ(FAdmission.GetNbPendingClients(), TAdmission::LoginTimeoutQueueMaxCapacity);
  EXPECT_TRUE(Present(1000)) << "a login waiting for its verdict keeps its place";
  EXPECT_FALSE(Present(1001));
  EXPECT_TRUE(Present(1002));
  EXPECT_TRUE(FLog.Has("Rejecting pending client with IP 127.0.0.2:"));
  EXPECT_TRUE(FLog.Has("(reason : PendingClientListFull)"));
  // 127.0.0.2 now holds 15: the first of 127.0.0.3, the oldest of those holding 16.
  FAdmission.AddNewUserPendingConnection(nullptr, Peer_("127.0.0.200", 4001));
  EXPECT_TRUE(Present(1002));
  EXPECT_FALSE(Present(1016));

  // A newcomer from an address at its cap is refused without taking a place
  // (a second later: a rejection's line is written once a second, with the
  // count of those left out).
  gNowSeconds += 1;
  FLog.Clear();
  FAdmission.AddNewUserPendingConnection(nullptr, Peer_("127.0.0.4", 4002));
  EXPECT_TRUE(Present(1017));
  EXPECT_EQ(FAdmission.GetNbPendingClients(), TAdmission::LoginTimeoutQueueMaxCapacity);
  EXPECT_TRUE(FLog.Has("Rejecting pending client with IP 127.0.0.4:4002 (reason : PendingClientListFull) (1 more like it left out)"));

  // Once every login has sent its init message, a newcomer is refused.
  for (uint32_t i = 0; i < TAdmission::LoginTimeoutQueueMaxCapacity; ++i)
    if (TUserWaitingForLogin* pending = FAdmission.GetUser_IFP(Network::TKovNetId(1000 + i)))
      pending->FState = TUserLoginState::WaitingMmsValidation;
  // The two newcomers have no id yet; they sent nothing either.
  while (TUserWaitingForLogin* newcomer = FAdmission.GetLoginYieldingPlace_IFP())
    newcomer->FState = TUserLoginState::WaitingClientStats;
  gNowSeconds += 1;
  FLog.Clear();
  FAdmission.AddNewUserPendingConnection(nullptr, Peer_("127.0.0.201", 4003));
  EXPECT_EQ(FAdmission.GetNbPendingClients(), TAdmission::LoginTimeoutQueueMaxCapacity);
  EXPECT_TRUE(FLog.Has("Rejecting pending client with IP 127.0.0.201:4003 (reason : PendingClientListFull)"));
  EXPECT_EQ(FLog.Lines().size(), 1u);
}

TEST_F(PendingPlacesTest, AShrunkListIsFullAtItsOwnSize)
{
  FAdmission.SetPlaces(3, 0);
  Add("127.0.0.2", 1, TUserLoginState::Connecting, 1);
  Add("127.0.0.3", 2, TUserLoginState::Connecting, 2);
  Add("127.0.0.4", 3, TUserLoginState::Connecting, 3);
  FAdmission.AddNewUserPendingConnection(nullptr, Peer_("127.0.0.200", 4000));
  EXPECT_EQ(FAdmission.GetNbPendingClients(), 3u);
  EXPECT_FALSE(Present(1));
  EXPECT_TRUE(Present(2));
  EXPECT_TRUE(Present(3));
  EXPECT_TRUE(FLog.Has("Rejecting pending client with IP 127.0.0.2:1025 (reason : PendingClientListFull)"));
}

// However short the list, one address holds at most a quarter of it (at least
// one place); the full list keeps its 16. An address at its share is refused
// while others still get in, whether the list is full or not.
TEST_F(PendingPlacesTest, OneAddressHoldsAtMostAQuarterOfTheList)
{
  const struct
  {
    uint32_t Places, PerAddress;
  } cases[] = {{TAdmission::LoginTimeoutQueueMaxCapacity, 16}, {309, 16}, {64, 16}, {63, 15}, {16, 4}, {7, 1}, {3, 1}, {1, 1}};
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.Places);
    EXPECT_EQ(TAdmission::PendingLoginsPerAddressForList(c.Places), c.PerAddress);
    FAdmission.ClearAllConnectingUsers();
    FAdmission.SetPlaces(c.Places, 8);
    // One address sends its init messages, so none of its logins yields.
    uint64_t mark = 1;
    for (uint32_t i = 0; i < c.PerAddress; ++i, ++mark)
      Add("127.0.0.2", mark, TUserLoginState::WaitingMmsValidation, mark);
    FAdmission.AddNewUserPendingConnection(nullptr, Peer_("127.0.0.2", 4000));
    EXPECT_EQ(FAdmission.GetNbPendingClients(), c.PerAddress) << "the address is at its share";
    if (c.PerAddress < c.Places)
    {
      FAdmission.AddNewUserPendingConnection(nullptr, Peer_("127.0.0.200", 4001));
      EXPECT_EQ(FAdmission.GetNbPendingClients(), c.PerAddress + 1) << "another address still gets a place";
    }
  }
  FAdmission.ClearAllConnectingUsers();
}

// With the database down, every login whose ticket was accepted fails its
// statistics read: the line is written once a second, and the counts of those
// left out add up to every failure, be it a read that failed or statistics off.
TEST_F(PendingPlacesTest, FailedStatisticsReadsAreLoggedOnceASecondWithCountsThatAddUp)
{
  const std::string event = "Failed to get stats for pending client ", kind = "Failed to get stats for pending client";
  auto kindLines = [&] {
    size_t lines = 0;
    for (const std::string& line : FLog.Lines())
      lines += Testing::LoggedEventsInLine(line, event, kind) != 0;
    return lines;
  };
  std::vector<double> writtenAt;
  size_t seen = 0;
  auto noteLines = [&] {
    const size_t lines = kindLines();
    writtenAt.insert(writtenAt.end(), lines - seen, gNowSeconds);
    seen = lines;
  };

  // Three seconds of 10 logins every quarter second.
  uint64_t mark = 1;
  size_t failures = 0;
  for (int step = 0; step < 12; ++step)
  {
    for (int i = 0; i < 10; ++i, ++mark, ++failures)
      if (i % 2 == 0)
        FAdmission.OnStatsReceivedForPendingClient(Add("127.0.0.2", 1, TUserLoginState::WaitingClientStats, mark), true, TUserStatistics());
      else
      {
        // The fake session has no database: statistics are off.
        Add("127.0.0.3", 1, TUserLoginState::WaitingMmsValidation, mark);
        FAdmission.OnValidatePlayerPacketReceivedFromMms({mark, MMS::TDedicatedMmsValidatePlayerConnectionResult::Success});
      }
    noteLines();
    gNowSeconds += 0.25;
    FAdmission.ProcessTimeoutOnConnectingUser();
    noteLines();
  }
  EXPECT_EQ(FAdmission.GetNbPendingClients(), 0u);
  gNowSeconds += 1;
  FAdmission.ProcessTimeoutOnConnectingUser();
  noteLines();

  ASSERT_GE(writtenAt.size(), 3u);
  for (size_t i = 1; i < writtenAt.size(); ++i)
    if (writtenAt[i] - writtenAt[i - 1] < 1.0)
    {
      ADD_FAILURE() << "lines " << i - 1 << " and " << i << " at " << writtenAt[i - 1] << " and " << writtenAt[i] << " s";
      break;
    }
  std::string log;
  for (const std::string& line : FLog.Lines())
    log += line + "\n";
  EXPECT_EQ(Testing::LoggedEvents(log, event, kind), failures);
  EXPECT_EQ(FLog.Count("Failed to get stats for pending client 1"), 1u);
}
