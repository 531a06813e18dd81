// The admission component alone, before a fake session: which check refuses a
// login when several would (the order gives the client its reason), the
// session's own checks and link taking their turn, and what a spectator is
// asked. The whole login over the real program is in AdmissionProgramTest.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "DedicatedServer/Headers/Admission.h"
#include "DedicatedServer/Headers/DedicatedPropertyNames.h"
#include "TestSupport/CoreTestEnvironment.h"

using namespace Kovan;
using namespace Kovan::Dedicated;
namespace OperationResult = Kovan::MMS::OperationResult;

namespace
{
  [[maybe_unused]] ::testing::Environment* const gEnv = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Strings);

  constexpr uint64_t AI_KIND_ID = (uint64_t(3) << 56) | 9;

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

    TFakeSession FSession;
    TAdmission FAdmission{FSession};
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
