// The seats alone, with a fake owner that keeps the properties and the users
// as the session does: the capacity and the AI clamp at start, the capacity
// rules, which humans a lowered capacity kicks, and the AI count kept true when
// AIs are added, kicked and removed.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DedicatedServer/Headers/DedicatedPropertyNames.h"
#include "DedicatedServer/Headers/DedicatedUser.h"
#include "DedicatedServer/Headers/DedicatedVariable.h"
#include "DedicatedServer/Headers/Seats.h"
#include "MatchMakingCommon/Headers/OperationResult.h"
#include "TestSupport/CoreTestEnvironment.h"

using namespace Kovan;
using Dedicated::TDedicatedUser;
using Dedicated::TSeats;

namespace
{
  [[maybe_unused]] ::testing::Environment* const gEnv = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Strings);

  constexpr uint64_t ID_MASK = (uint64_t(1) << 56) - 1;

  class TTestUser final : public TDedicatedUser
  {
  public:
    explicit TTestUser(const Network::TKovNetId& parId) : TDedicatedUser(1, parId, nullptr, nullptr, sockaddr_storage{}) {}
    void RequestChangeUserVarFromUserStats(const Dedicated::TUserStatistics&) override {}
    void RequestChangeUserVarFromTeamStats(const Dedicated::TUserStatistics&) override {}
  };

  // The session's side: a property table whose NbIA value rule is the seats'
  // (not while the start-up values are read), a change of "NbIA" coming back as
  // UpdateNumberOfIA, the server and administrators allowed to change anything.
  class TFakeOwner final : public Dedicated::ISeatsOwner
  {
  public:
    TSeats* FSeats = nullptr;
    bool FAIAllowed = true;
    bool FReadingStartUpValues = false;
    std::map<std::string, estring> FProperties;
    evector<TDedicatedUser*> FUsers;
    std::vector<std::unique_ptr<TTestUser>> FAllUsers;
    std::vector<std::string> FDisconnected;                     // "<user> <reason>"
    std::vector<std::map<std::string, std::string>> FAIVariables;  // what each new AI was given

    const estring* GetPropertyValue(const estring& parName) const override
    {
      const auto found = FProperties.find(parName.c_str());
      return found != FProperties.end() ? &found->second : nullptr;
    }
    bool IsSessionPropertyChangePermitted(const estring& parName, bool parIsFromUser, bool parIsFromHost, bool parIsFromAdmin,
                                          bool parIsFromServer) const override
    {
      return FProperties.count(parName.c_str()) != 0 && (parIsFromServer || parIsFromAdmin);
    }
    void RequestChangeSessionProperty(const estring& parName, const estring& parValue, bool parIsFromUser, bool parIsFromHost,
                                      bool parIsFromAdmin, bool parIsFromServer) override
    {
      if (!IsSessionPropertyChangePermitted(parName, parIsFromUser, parIsFromHost, parIsFromAdmin, parIsFromServer))
        return;
      if (!FReadingStartUpValues && parName == Dedicated::DedicatedVarNbIA && !FSeats->AllowsNbIA(Dedicated::ReadValueAsU32(parValue)))
        return;
      estring& current = FProperties[parName.c_str()];
      if (current == parValue)
        return;
      current = parValue;
      if (parName == Dedicated::DedicatedVarNbIA)
        FSeats->UpdateNumberOfIA();
    }
    bool AreIAAllowed() const override { return FAIAllowed; }
    const evector<TDedicatedUser*>& GetUsers() const override { return FUsers; }
    TDedicatedUser* GetDedicatedClient(const Network::TKovNetId& parClientId) const override
    {
      for (TDedicatedUser* user : FUsers)
        if (user->GetMmsUserId() == parClientId)
          return user;
      return nullptr;
    }
    bool IsUserIA(const TDedicatedUser* parUser) const override { return parUser->IsIA(); }
    void DisconnectUserFromSeat(TDedicatedUser* parUser, uint32_t parReason) override
    {
      for (size_t i = 0; i < FUsers.size(); ++i)
        if (FUsers[i] == parUser)
        {
          FUsers.erase(i);
          break;
        }
      FDisconnected.push_back(Name(parUser) + " " + std::to_string(parReason));
      // The session counts the users again whenever one leaves.
      FSeats->UpdateNbPlayers();
    }
    void AddAIUser(const Network::TKovNetId& parId, TFastHashMap<estring, estring>& ioVariables) override
    {
      Seat(parId);
      std::map<std::string, std::string> given;
      for (auto& entry : ioVariables)
        given[entry.first.c_str()] = entry.second.c_str();
      ioVariables.clear();
      FAIVariables.push_back(given);
    }

    TDedicatedUser* Seat(const Network::TKovNetId& parId)
    {
      FAllUsers.push_back(std::make_unique<TTestUser>(parId));
      FUsers.push_back(FAllUsers.back().get());
      return FUsers[FUsers.size() - 1];
    }
    static std::string Name(const TDedicatedUser* parUser)
    {
      const uint64_t number = parUser->GetMmsUserId().ConvertToU64() & ID_MASK;
      return (parUser->IsIA() ? "ai" : "") + std::to_string(number);
    }
    // The users in joining order, "101 ai1 102".
    std::string Users() const
    {
      std::string text;
      for (TDedicatedUser* user : FUsers)
        text += (text.empty() ? "" : " ") + Name(user);
      return text;
    }
  };

  // The seats and their fake owner, with the session's defaults.
  struct TSeatsRig
  {
    TSeatsRig()
    {
      FOwner.FSeats = &FSeats;
      using namespace Dedicated;
      for (const char* name : {DedicatedVarNbMaxPlayer, DedicatedVarNbIA, DedicatedVarNbPlayersAndIA, DedicatedVarNeedPassword})
        FOwner.FProperties[name] = estring("0");
      FOwner.FProperties[DedicatedVarNbMaxPlayer] = estring("20");
      FOwner.FProperties[DedicatedVarPassword] = estring();
    }

    // The start: the read values set as "variables.ini" sets them (AIs are
    // created at once), then the seats take their capacity from them.
    void Start(const char* parNbMaxPlayer, const char* parNbIA)
    {
      FOwner.FReadingStartUpValues = true;
      SetFromServer(Dedicated::DedicatedVarNbMaxPlayer, parNbMaxPlayer);
      SetFromServer(Dedicated::DedicatedVarNbIA, parNbIA);
      FOwner.FReadingStartUpValues = false;
      FSeats.InitFromProperties();
    }
    void SetFromServer(const char* parName, const char* parValue)
    {
      FOwner.RequestChangeSessionProperty(estring(parName), estring(parValue), false, false, false, true);
    }
    std::string Property(const char* parName) { return FOwner.FProperties[parName].c_str(); }
    TDedicatedUser* Join(uint64_t parId)
    {
      TDedicatedUser* user = FOwner.Seat(Network::TKovNetId(parId));
      FSeats.UpdateNbPlayers();
      return user;
    }

    TFakeOwner FOwner;
    TSeats FSeats{FOwner};
  };

  Network::TKovNetId AIId(uint64_t parNumber)
  {
    Network::TKovNetId id(parNumber);
    Network::SetIsIA(id);
    return id;
  }

  TEST(SeatsTest, CapacityAndAIClampAtStart)
  {
    struct Case
    {
      const char* nbMaxPlayer;
      const char* nbIA;
      bool aiAllowed;
      uint32_t capacity;
      uint32_t ais;
    };
    const Case cases[] = {
      {"8", "0", true, 8, 0},
      {"0", "0", true, 20, 0},     // 0: as many as fit
      {"25", "0", true, 20, 0},    // more than a session holds
      {"19", "2", true, 18, 2},    // the AIs take their places first
      {"8", "20", true, 1, 19},    // 19 AIs stay and leave room for one player
      {"20", "20", true, 1, 19},
      {"8", "3", false, 8, 0},     // no AI where the game allows none
      {"18", "3", false, 18, 0},   // and the places they took come back
    };
    for (const Case& c : cases)
    {
      TSeatsRig fresh;
      fresh.FOwner.FAIAllowed = c.aiAllowed;
      fresh.Start(c.nbMaxPlayer, c.nbIA);
      const std::string label = std::string(c.nbMaxPlayer) + "/" + c.nbIA;
      EXPECT_EQ(fresh.FSeats.GetNbMaxPlayers(), c.capacity) << label;
      EXPECT_EQ(fresh.Property(Dedicated::DedicatedVarNbMaxPlayer), std::to_string(c.capacity)) << label;
      EXPECT_EQ(fresh.FSeats.GetNbIAs(), c.ais) << label;
      EXPECT_EQ(fresh.Property(Dedicated::DedicatedVarNbIA), std::to_string(c.ais)) << label;
      EXPECT_EQ(fresh.FOwner.FUsers.size(), c.ais) << label;
      EXPECT_EQ(fresh.Property(Dedicated::DedicatedVarNbPlayersAndIA), std::to_string(c.ais)) << label;
      EXPECT_TRUE(fresh.FSeats.CanAcceptNewPlayer()) << label;
    }
  }

  TEST(SeatsTest, NeedPasswordFollowsThePassword)
  {
    TSeatsRig rig;
    rig.Start("8", "0");
    EXPECT_EQ(rig.Property(Dedicated::DedicatedVarNeedPassword), "0");
    rig.SetFromServer(Dedicated::DedicatedVarPassword, "hunter2");
    rig.FSeats.UpdateNeedPassword();
    EXPECT_EQ(rig.Property(Dedicated::DedicatedVarNeedPassword), "1");
    rig.SetFromServer(Dedicated::DedicatedVarPassword, "");
    rig.FSeats.UpdateNeedPassword();
    EXPECT_EQ(rig.Property(Dedicated::DedicatedVarNeedPassword), "0");
  }

  TEST(SeatsTest, CapacityRulesAndTheAIValueRule)
  {
    TSeatsRig rig;
    rig.Start("10", "2");
    rig.FSeats.UpdateNbMaxPlayers(19, false, false, false, true);
    EXPECT_EQ(rig.Property(Dedicated::DedicatedVarNbMaxPlayer), "18");
    rig.FSeats.UpdateNbMaxPlayers(4, true, true, false, false);  // a host without the right
    EXPECT_EQ(rig.FSeats.GetNbMaxPlayers(), 18u);
    rig.FSeats.UpdateNbMaxPlayers(4, true, false, true, false);  // an administrator
    EXPECT_EQ(rig.Property(Dedicated::DedicatedVarNbMaxPlayer), "4");
    rig.FSeats.UpdateNbMaxPlayers(0, false, false, false, true);
    EXPECT_EQ(rig.Property(Dedicated::DedicatedVarNbMaxPlayer), "18");

    // With 18 places for players, at most 2 AIs; the sum may not wrap.
    EXPECT_TRUE(rig.FSeats.AllowsNbIA(2));
    EXPECT_FALSE(rig.FSeats.AllowsNbIA(3));
    EXPECT_FALSE(rig.FSeats.AllowsNbIA(4294967295u));
    rig.FOwner.FAIAllowed = false;
    EXPECT_TRUE(rig.FSeats.AllowsNbIA(0));
    EXPECT_FALSE(rig.FSeats.AllowsNbIA(1));
    rig.FOwner.FAIAllowed = true;

    // Full once the players fill the places the AIs leave.
    rig.FSeats.UpdateNbMaxPlayers(2, false, false, false, true);
    rig.Join(101);
    EXPECT_TRUE(rig.FSeats.CanAcceptNewPlayer());
    rig.Join(102);
    EXPECT_FALSE(rig.FSeats.CanAcceptNewPlayer());
    EXPECT_EQ(rig.FSeats.GetNbRealPlayers(), 2u);
    EXPECT_EQ(rig.Property(Dedicated::DedicatedVarNbPlayersAndIA), "4");
  }

  // Under a descriptor limit that holds fewer humans, the capacity the session
  // shows (its property, which the information answer reports) is that bound,
  // whatever is asked; the AIs may then take the seats it leaves.
  TEST(SeatsTest, TheCapacityShownIsNoMoreThanTheHumansTheDescriptorsHold)
  {
    TSeatsRig rig;
    rig.FSeats.SetHumanPlaces(10);
    rig.Start("20", "0");
    EXPECT_EQ(rig.Property(Dedicated::DedicatedVarNbMaxPlayer), "10");
    const struct
    {
      uint32_t Asked;
      const char* Shown;
    } cases[] = {{20, "10"}, {0, "10"}, {11, "10"}, {6, "6"}, {10, "10"}};
    for (const auto& c : cases)
    {
      rig.FSeats.UpdateNbMaxPlayers(c.Asked, false, false, true, false);
      EXPECT_EQ(rig.Property(Dedicated::DedicatedVarNbMaxPlayer), c.Shown) << c.Asked;
    }
    EXPECT_TRUE(rig.FSeats.AllowsNbIA(10));
  }

  TEST(SeatsTest, LoweringTheCapacityKicksTheHumansAtItsPosition)
  {
    struct Case
    {
      const char* joins;  // h: a human joins, a: an AI is added
      uint32_t capacity;
      const char* stay;
      std::vector<std::string> kicked;
    };
    const uint32_t kicked = MMS::OperationResult::Kicked;
    const Case cases[] = {
      // The user at the capacity's position goes, and the next one moves into it.
      {"hahhh", 2, "101 ai1 104", {"102 " + std::to_string(kicked), "103 " + std::to_string(kicked)}},
      {"hhhh", 3, "101 102 103", {"104 " + std::to_string(kicked)}},
      // An AI at that position keeps its seat, and so the human after it.
      {"hhah", 2, "101 102 ai1 103", {}},
      {"hhh", 3, "101 102 103", {}},
    };
    for (const Case& c : cases)
    {
      TSeatsRig fresh;
      fresh.Start("10", "0");
      uint64_t human = 101;
      for (const char* at = c.joins; *at != '\0'; ++at)
        if (*at == 'h')
          fresh.Join(human++);
        else
          fresh.SetFromServer(Dedicated::DedicatedVarNbIA, std::to_string(fresh.FSeats.GetNbIAs() + 1).c_str());
      fresh.FSeats.UpdateNbMaxPlayers(c.capacity, false, false, false, true);
      EXPECT_EQ(fresh.FOwner.Users(), c.stay) << c.joins;
      EXPECT_EQ(fresh.FOwner.FDisconnected, c.kicked) << c.joins;
      EXPECT_EQ(fresh.Property(Dedicated::DedicatedVarNbPlayersAndIA), std::to_string(fresh.FOwner.FUsers.size())) << c.joins;
    }
  }

  TEST(SeatsTest, KickedAndRemovedAIsLeaveTheAICountAndNoOtherAIGoes)
  {
    TSeatsRig rig;
    rig.Start("10", "0");
    rig.Join(101);
    TFastHashMap<estring, estring> variables;
    variables[estring("PlayerName")] = estring("Bot");
    rig.FSeats.RequestAddAI(variables);
    EXPECT_TRUE(variables.empty());
    TFastHashMap<estring, estring> none;
    rig.FSeats.RequestAddAI(none);
    rig.FSeats.RequestAddAI(none);
    ASSERT_EQ(rig.FOwner.Users(), "101 ai1 ai2 ai3");
    ASSERT_EQ(rig.FOwner.FAIVariables.size(), 3u);
    EXPECT_EQ(rig.FOwner.FAIVariables[0], (std::map<std::string, std::string>{{"PlayerName", "Bot"}}));
    EXPECT_TRUE(rig.FOwner.FAIVariables[1].empty());
    EXPECT_EQ(rig.Property(Dedicated::DedicatedVarNbIA), "3");

    rig.FSeats.KickUser(rig.FOwner.FUsers[2], MMS::OperationResult::BannedFromDedicatedServer);
    EXPECT_EQ(rig.FOwner.Users(), "101 ai1 ai3");
    EXPECT_EQ(rig.Property(Dedicated::DedicatedVarNbIA), "2");
    EXPECT_EQ(rig.FSeats.GetNbIAs(), 2u);
    rig.FSeats.KickUser(rig.FOwner.FUsers[0], MMS::OperationResult::Kicked);  // a human leaves the AI count alone
    EXPECT_EQ(rig.Property(Dedicated::DedicatedVarNbIA), "2");
    rig.FSeats.RequestRemoveAI(AIId(1));
    rig.FSeats.RequestRemoveAI(AIId(1));  // not there any more
    EXPECT_EQ(rig.FOwner.Users(), "ai3");
    EXPECT_EQ(rig.Property(Dedicated::DedicatedVarNbIA), "1");
    EXPECT_EQ(rig.Property(Dedicated::DedicatedVarNbPlayersAndIA), "1");
    EXPECT_EQ(rig.FSeats.GetNbRealPlayers(), 0u);
  }

  TEST(SeatsTest, ARefusedAddCreatesNoAIAndDropsItsVariables)
  {
    TSeatsRig rig;
    rig.Start("20", "0");
    TFastHashMap<estring, estring> variables;
    variables[estring("PlayerName")] = estring("Bot");
    rig.FSeats.RequestAddAI(variables);  // no place left beside 20 players
    EXPECT_TRUE(variables.empty());
    EXPECT_EQ(rig.FOwner.Users(), "");
    EXPECT_EQ(rig.Property(Dedicated::DedicatedVarNbIA), "0");
    rig.FSeats.UpdateNbMaxPlayers(10, false, false, false, true);
    rig.SetFromServer(Dedicated::DedicatedVarNbIA, "1");
    ASSERT_EQ(rig.FOwner.FAIVariables.size(), 1u);
    EXPECT_TRUE(rig.FOwner.FAIVariables[0].empty());
  }

  TEST(SeatsTest, AIsStopAtTheSessionsSizeAndTheCountSaysHowManyExist)
  {
    TSeatsRig rig;
    rig.Start("18", "0");
    for (uint64_t id = 101; id < 119; ++id)
      rig.Join(id);
    rig.FOwner.FReadingStartUpValues = true;  // past the value rule, as at start
    rig.SetFromServer(Dedicated::DedicatedVarNbIA, "5");
    EXPECT_EQ(rig.FOwner.FUsers.size(), TSeats::NbMaxUserInSession);
    EXPECT_EQ(rig.FSeats.GetNbIAs(), 2u);
    EXPECT_EQ(rig.Property(Dedicated::DedicatedVarNbIA), "2");
    EXPECT_EQ(rig.Property(Dedicated::DedicatedVarNbPlayersAndIA), "20");
  }
}
