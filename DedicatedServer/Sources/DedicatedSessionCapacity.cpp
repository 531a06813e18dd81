// The session's capacity for human players, its AI players and the counts and
// flags derived from them, kept in line with the session properties.
#include <cstring>
#include <utility>

#include "DedicatedServer/Headers/DedicatedPropertyNames.h"
#include "DedicatedServer/Headers/DedicatedSession.h"
#include "DedicatedServer/Headers/DedicatedSessionProperties.h"
#include "DedicatedServer/Headers/DedicatedVariable.h"
#include "DedicatedServerCommon/Headers/DedicatedServerMessages.h"
#include "KovCore/Headers/StringFormat.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "MatchMakingCommon/Headers/OperationResult.h"

namespace Kovan
{
  namespace Dedicated
  {
    namespace
    {
      void Info_(const estring& parLine) { Network::NetworkLog(Network::LogSeverity::info, parLine.c_str()); }

      estring Decimal_(uint64_t parValue) { return Format("%1", parValue); }
    }

    void TDedicatedSession::UpdateNbMaxPlayers(uint32_t parNewNbMaxPlayer, bool parIsFromUser, bool parIsFromHost, bool parIsFromAdmin,
                                               bool parIsFromServer)
    {
      uint32_t effective = parNewNbMaxPlayer;
      if (effective == 0 || static_cast<uint32_t>(effective + FNbIAs) > NbMaxUserInSession || effective > NbMaxUserInSession)
        effective = FNbIAs <= NbMaxUserInSession ? NbMaxUserInSession - FNbIAs : 0;
      if (effective == FNbMaxPlayers)
        return;
      const TDedicatedVariable* variable = FSessionProperties->GetVariable(estring(DedicatedVarNbMaxPlayer));
      if (variable == nullptr || !variable->IsRequestPermitted(parIsFromUser, parIsFromHost, parIsFromAdmin, parIsFromServer))
        return;
      FNbMaxPlayers = effective;
      if (FUserInSession.size() > size_t(FNbMaxPlayers) + FNbIAs)
      {
        const size_t surplus = FUserInSession.size() - (size_t(FNbMaxPlayers) + FNbIAs);
        for (size_t i = 0; i < surplus && FNbMaxPlayers < FUserInSession.size(); ++i)
        {
          TDedicatedUser* user = FUserInSession[FNbMaxPlayers];
          if (!user->IsIA())
            user->DisconnectUser(MMS::OperationResult::Kicked);
        }
      }
      FSessionProperties->RequestChangeProperties(estring(DedicatedVarNbMaxPlayer), Decimal_(effective), parIsFromUser, parIsFromHost,
                                                  parIsFromAdmin, parIsFromServer);
    }

    void TDedicatedSession::UpdateNeedPassword()
    {
      const estring* password = GetPropertyValue(estring(DedicatedVarPassword));
      const bool empty = password == nullptr || password->size() == 0;
      FSessionProperties->RequestChangeProperties(estring(DedicatedVarNeedPassword), estring(empty ? "0" : "1"), false, false, false, true);
    }

    uint32_t TDedicatedSession::ComputeNbMaxPlayersFromSessionProperties() const { return GetPropertyValueAsU32(estring(DedicatedVarNbMaxPlayer)); }

    uint32_t TDedicatedSession::ComputeNbIAFromSessionProperties() const { return GetPropertyValueAsU32(estring(DedicatedVarNbIA)); }

    void TDedicatedSession::CheckNbIAIsValidAndUpdateItIFN()
    {
      const uint32_t n = ComputeNbIAFromSessionProperties();
      if (n != 0)
      {
        if (!AreIAAllowed())
          FSessionProperties->RequestChangeProperties(estring(DedicatedVarNbIA), estring("0"), false, false, false, true);
        else if (n > NbMaxUserInSession - 1)
          FSessionProperties->RequestChangeProperties(estring(DedicatedVarNbIA), Decimal_(NbMaxUserInSession - 1), false, false, false, true);
      }
      FNbIAs = ComputeNbIAFromSessionProperties();
    }

    void TDedicatedSession::UpdateNbPlayers()
    {
      if (FSessionProperties != nullptr)
        FSessionProperties->RequestChangeProperties(estring(DedicatedVarNbPlayersAndIA), Decimal_(FUserInSession.size()), false, false, false, true);
    }

    void TDedicatedSession::UpdateNumberOfIA()
    {
      const uint32_t oldCount = FNbIAs;
      const uint32_t newCount = GetPropertyValueAsU32(estring(DedicatedVarNbIA));
      FNbIAs = newCount;
      if (oldCount == newCount)
        return;
      if (newCount > oldCount)
      {
        uint32_t created = 0;
        for (uint32_t i = 0; i < newCount - oldCount && FUserInSession.size() < NbMaxUserInSession; ++i)
        {
          const uint32_t sessionId = FNextUserSessionId++;
          Network::TKovNetId id(FNextIAKovNetId++);
          Network::SetIsIA(id);
          TUserStatistics stats;
          stats[0][estring("@name")] = estring("Computer");
          Info_("Client IA added in session (KovNetId : " + id.ConvertToString() + ", UserSessionId : " + Decimal_(sessionId) + ")");
          sockaddr_storage noPeer;
          std::memset(&noPeer, 0, sizeof(noPeer));
          TDedicatedUser* ai = CreateDedicatedUser(sessionId, id, this, nullptr, noPeer, stats);
          FUserInSession.push_back(ai);
          ++created;
          using namespace Network;
          const evector<TDedicatedUser*> users(FUserInSession);
          for (TDedicatedUser* user : users)
          {
            if (user == ai || user->IsIA())
              continue;
            SendToUser(user, NETWORK_CHANNEL_DEDICATED_PLAYER_EVENT,
                       TDedicatedPlayerEventMessage{TDedicatedToClientPlayerEvent::PlayerJoined, id.ConvertToU64(), sessionId});
            for (const estring& name : ai->GetVariableNamesInOrder())
            {
              TDedicatedRequestUpdateClientSidePlayerProperty message;
              message.UserSessionId = sessionId;
              message.PropertyUpdate.VarKey = name;
              message.PropertyUpdate.VarValue = *ai->GetVariableValue(name);
              SendToUser(user, NETWORK_CHANNEL_DEDICATED_UPDATE_CLIENT_USER_PROPERTY, message);
            }
            SendToUser(user, NETWORK_CHANNEL_DEDICATED_PLAYER_EVENT,
                       TDedicatedPlayerEventMessage{TDedicatedToClientPlayerEvent::PlayerJoinFinished, id.ConvertToU64(), sessionId});
          }
          ChooseGameSpecificParametersForNewClient(ai);
          TFastHashMap<estring, estring> properties;
          std::swap(properties, FNextIAToAddProperties);
          for (auto& entry : properties)
            ai->RequestChangeUserVar(entry.first, entry.second, false, true, false, false);
        }
        // The AI count property says how many AIs exist: when the session was full before all
        // could be made, it is brought down to the number actually created.
        if (oldCount + created != newCount)
        {
          FNbIAs = oldCount + created;
          FSessionProperties->RequestChangeProperties(estring(DedicatedVarNbIA), Decimal_(FNbIAs), false, false, false, true);
        }
        UpdateNbPlayers();
        return;
      }
      uint32_t toRemove = oldCount - newCount;
      size_t index = 0;
      while (toRemove > 0 && index < FUserInSession.size())
      {
        TDedicatedUser* user = FUserInSession[index];
        if (!user->IsIA())
        {
          ++index;
          continue;
        }
        user->DisconnectUser(MMS::OperationResult::Kicked);
        --toRemove;
      }
      UpdateNbPlayers();
    }

    void TDedicatedSession::RequestAddAI(TFastHashMap<estring, estring>& parIaProperties_WillSteelContent)
    {
      const uint32_t count = GetPropertyValueAsU32(estring(DedicatedVarNbIA));
      FNextIAToAddProperties.clear();
      std::swap(FNextIAToAddProperties, parIaProperties_WillSteelContent);
      // Accepted, the change creates the AI at once and hands it the properties.
      FSessionProperties->RequestChangeProperties(estring(DedicatedVarNbIA), Decimal_(uint64_t(count) + 1), false, false, false, true);
      FNextIAToAddProperties.clear();
    }

    void TDedicatedSession::RequestRemoveAI(const Network::TKovNetId& parIAId)
    {
      TDedicatedUser* user = GetDedicatedClient(parIAId);
      if (user == nullptr)
        return;
      user->DisconnectUser(MMS::OperationResult::Kicked);
      CountOneAILess_();
    }

    void TDedicatedSession::KickUser(TDedicatedUser* parUser, uint32_t parReason)
    {
      const bool isIA = parUser->IsIA();
      parUser->DisconnectUser(parReason);
      if (isIA)
        CountOneAILess_();
    }

    void TDedicatedSession::CountOneAILess_()
    {
      const uint32_t count = GetPropertyValueAsU32(estring(DedicatedVarNbIA));
      if (count != 0 && FNbIAs != 0)
      {
        // Counted down first, so that the change finds the count matching and
        // removes no further AI.
        --FNbIAs;
        FSessionProperties->RequestChangeProperties(estring(DedicatedVarNbIA), Decimal_(count - 1), false, false, false, true);
      }
    }
  }
}
