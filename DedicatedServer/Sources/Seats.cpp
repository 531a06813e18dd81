// The session's capacity for human players, its AI players and the counts and
// flags derived from them, kept in line with the session properties.
#include "DedicatedServer/Headers/Seats.h"

#include <utility>

#include "DedicatedServer/Headers/DedicatedPropertyNames.h"
#include "DedicatedServer/Headers/DedicatedVariable.h"
#include "KovCore/Headers/StringFormat.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "MatchMakingCommon/Headers/OperationResult.h"

namespace Kovan
{
  namespace Dedicated
  {
    namespace
    {
      estring Decimal_(uint64_t parValue) { return Format("%1", parValue); }
    }

    uint32_t TSeats::GetPropertyValueAsU32_(const char* parName) const
    {
      const estring* value = FOwner.GetPropertyValue(estring(parName));
      return value != nullptr ? ReadValueAsU32(*value) : 0;
    }

    void TSeats::RequestChangeFromServer_(const char* parName, const estring& parValue)
    {
      FOwner.RequestChangeSessionProperty(estring(parName), parValue, false, false, false, true);
    }

    void TSeats::InitFromProperties()
    {
      const uint32_t wanted = ComputeNbMaxPlayersFromSessionProperties();
      UpdateNbMaxPlayers(wanted, false, false, false, true);
      UpdateNeedPassword();
      const uint32_t nbIAsBeforeClamp = FNbIAs;
      CheckNbIAIsValidAndUpdateItIFN();
      // The capacity was taken with the AI count before its clamp: of 20 AIs asked
      // for 19 stay and leave room for one player; AIs refused give back their places.
      if (FNbIAs != nbIAsBeforeClamp)
        UpdateNbMaxPlayers(wanted, false, false, false, true);
    }

    void TSeats::UpdateNbMaxPlayers(uint32_t parNewNbMaxPlayer, bool parIsFromUser, bool parIsFromHost, bool parIsFromAdmin, bool parIsFromServer)
    {
      uint32_t effective = parNewNbMaxPlayer;
      if (effective == 0 || static_cast<uint32_t>(effective + FNbIAs) > NbMaxUserInSession || effective > NbMaxUserInSession)
        effective = FNbIAs <= NbMaxUserInSession ? NbMaxUserInSession - FNbIAs : 0;
      // The capacity others are told (players, the information answer) is what
      // is admitted: never more humans than the descriptors hold.
      if (effective > FHumanPlaces)
        effective = FHumanPlaces;
      if (effective == FNbMaxPlayers)
        return;
      if (!FOwner.IsSessionPropertyChangePermitted(estring(DedicatedVarNbMaxPlayer), parIsFromUser, parIsFromHost, parIsFromAdmin, parIsFromServer))
        return;
      FNbMaxPlayers = effective;
      const evector<TDedicatedUser*>& users = FOwner.GetUsers();
      if (users.size() > size_t(FNbMaxPlayers) + FNbIAs)
      {
        // The users past the capacity's index are the last to have joined; an AI
        // there keeps its seat.
        const size_t surplus = users.size() - (size_t(FNbMaxPlayers) + FNbIAs);
        for (size_t i = 0; i < surplus && FNbMaxPlayers < users.size(); ++i)
        {
          TDedicatedUser* user = users[FNbMaxPlayers];
          if (!FOwner.IsUserIA(user))
            FOwner.DisconnectUserFromSeat(user, MMS::OperationResult::Kicked);
        }
      }
      FOwner.RequestChangeSessionProperty(estring(DedicatedVarNbMaxPlayer), Decimal_(effective), parIsFromUser, parIsFromHost, parIsFromAdmin,
                                          parIsFromServer);
    }

    void TSeats::UpdateNeedPassword()
    {
      const estring* password = FOwner.GetPropertyValue(estring(DedicatedVarPassword));
      const bool empty = password == nullptr || password->size() == 0;
      RequestChangeFromServer_(DedicatedVarNeedPassword, estring(empty ? "0" : "1"));
    }

    uint32_t TSeats::ComputeNbMaxPlayersFromSessionProperties() const { return GetPropertyValueAsU32_(DedicatedVarNbMaxPlayer); }

    uint32_t TSeats::ComputeNbIAFromSessionProperties() const { return GetPropertyValueAsU32_(DedicatedVarNbIA); }

    void TSeats::CheckNbIAIsValidAndUpdateItIFN()
    {
      const uint32_t n = ComputeNbIAFromSessionProperties();
      if (n != 0)
      {
        if (!FOwner.AreIAAllowed())
          RequestChangeFromServer_(DedicatedVarNbIA, estring("0"));
        else if (n > NbMaxUserInSession - 1)
          RequestChangeFromServer_(DedicatedVarNbIA, Decimal_(NbMaxUserInSession - 1));
      }
      FNbIAs = ComputeNbIAFromSessionProperties();
    }

    void TSeats::UpdateNbPlayers() { RequestChangeFromServer_(DedicatedVarNbPlayersAndIA, Decimal_(FOwner.GetUsers().size())); }

    void TSeats::UpdateNumberOfIA()
    {
      const uint32_t oldCount = FNbIAs;
      const uint32_t newCount = GetPropertyValueAsU32_(DedicatedVarNbIA);
      FNbIAs = newCount;
      if (oldCount == newCount)
        return;
      if (newCount > oldCount)
      {
        uint32_t created = 0;
        for (uint32_t i = 0; i < newCount - oldCount && FOwner.GetUsers().size() < NbMaxUserInSession; ++i)
        {
          Network::TKovNetId id(FNextIAKovNetId++);
          Network::SetIsIA(id);
          FOwner.AddAIUser(id, FNextIAToAddProperties);
          ++created;
        }
        // The AI count property says how many AIs exist: when the session was full before all
        // could be made, it is brought down to the number actually created.
        if (oldCount + created != newCount)
        {
          FNbIAs = oldCount + created;
          RequestChangeFromServer_(DedicatedVarNbIA, Decimal_(FNbIAs));
        }
        UpdateNbPlayers();
        return;
      }
      uint32_t toRemove = oldCount - newCount;
      size_t index = 0;
      const evector<TDedicatedUser*>& users = FOwner.GetUsers();
      while (toRemove > 0 && index < users.size())
      {
        TDedicatedUser* user = users[index];
        if (!FOwner.IsUserIA(user))
        {
          ++index;
          continue;
        }
        FOwner.DisconnectUserFromSeat(user, MMS::OperationResult::Kicked);
        --toRemove;
      }
      UpdateNbPlayers();
    }

    void TSeats::RequestAddAI(TFastHashMap<estring, estring>& parIaProperties_WillSteelContent)
    {
      const uint32_t count = GetPropertyValueAsU32_(DedicatedVarNbIA);
      FNextIAToAddProperties.clear();
      std::swap(FNextIAToAddProperties, parIaProperties_WillSteelContent);
      // Accepted, the change creates the AI at once and hands it the properties.
      RequestChangeFromServer_(DedicatedVarNbIA, Decimal_(uint64_t(count) + 1));
      FNextIAToAddProperties.clear();
    }

    void TSeats::RequestRemoveAI(const Network::TKovNetId& parIAId)
    {
      TDedicatedUser* user = FOwner.GetDedicatedClient(parIAId);
      if (user == nullptr)
        return;
      FOwner.DisconnectUserFromSeat(user, MMS::OperationResult::Kicked);
      CountOneAILess_();
    }

    void TSeats::KickUser(TDedicatedUser* parUser, uint32_t parReason)
    {
      const bool isIA = FOwner.IsUserIA(parUser);
      FOwner.DisconnectUserFromSeat(parUser, parReason);
      if (isIA)
        CountOneAILess_();
    }

    void TSeats::CountOneAILess_()
    {
      const uint32_t count = GetPropertyValueAsU32_(DedicatedVarNbIA);
      if (count != 0 && FNbIAs != 0)
      {
        // Counted down first, so that the change finds the count matching and
        // removes no further AI.
        --FNbIAs;
        RequestChangeFromServer_(DedicatedVarNbIA, Decimal_(count - 1));
      }
    }

    bool TSeats::AllowsNbIA(uint32_t parValue) const
    {
      if (FOwner.AreIAAllowed())
        return static_cast<uint32_t>(parValue + FNbMaxPlayers) <= NbMaxUserInSession && parValue <= NbMaxUserInSession;
      return parValue == 0;
    }

    bool TSeats::CanAcceptNewPlayer() const
    {
      const size_t users = FOwner.GetUsers().size();
      if (users < FNbIAs)
        return false;
      const uint32_t places = FNbMaxPlayers < FHumanPlaces ? FNbMaxPlayers : FHumanPlaces;
      return users - FNbIAs < places;
    }

    uint32_t TSeats::GetNbRealPlayers() const
    {
      const size_t users = FOwner.GetUsers().size();
      return users < FNbIAs ? 0 : static_cast<uint32_t>(users - FNbIAs);
    }
  }
}
