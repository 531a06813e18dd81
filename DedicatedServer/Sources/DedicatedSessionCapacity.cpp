// The session's side of its seats (TSeats): the property table, the users and
// the creation of an AI player, as the seats ask for them.
#include <cstring>
#include <utility>

#include "DedicatedServer/Headers/DedicatedSession.h"
#include "DedicatedServer/Headers/DedicatedSessionProperties.h"
#include "DedicatedServer/Headers/DedicatedVariable.h"
#include "DedicatedServerCommon/Headers/DedicatedServerMessages.h"
#include "KovCore/Headers/StringFormat.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"

namespace Kovan
{
  namespace Dedicated
  {
    namespace
    {
      void Info_(const estring& parLine) { Network::NetworkLog(Network::LogSeverity::info, parLine.c_str()); }

      // Formats the number in decimal for the log line.
      estring Decimal_(uint64_t parValue) { return Format("%1", parValue); }
    }

    // Unknown names and a session without a property table both give false. Otherwise the
    // variable's own rights judge the four origin flags.
    bool TDedicatedSession::IsSessionPropertyChangePermitted(const estring& parName, bool parIsFromUser, bool parIsFromHost,
                                                             bool parIsFromAdmin, bool parIsFromServer) const
    {
      const TDedicatedVariable* variable = FSessionProperties != nullptr ? FSessionProperties->GetVariable(parName) : nullptr;
      return variable != nullptr && variable->IsRequestPermitted(parIsFromUser, parIsFromHost, parIsFromAdmin, parIsFromServer);
    }

    // Without a property table the request is dropped silently, and the result of
    // RequestChangeProperties is not passed back.
    void TDedicatedSession::RequestChangeSessionProperty(const estring& parName, const estring& parValue, bool parIsFromUser,
                                                         bool parIsFromHost, bool parIsFromAdmin, bool parIsFromServer)
    {
      if (FSessionProperties != nullptr)
        FSessionProperties->RequestChangeProperties(parName, parValue, parIsFromUser, parIsFromHost, parIsFromAdmin, parIsFromServer);
    }

    bool TDedicatedSession::IsUserIA(const TDedicatedUser* parUser) const { return parUser->IsIA(); }

    void TDedicatedSession::DisconnectUserFromSeat(TDedicatedUser* parUser, uint32_t parReason) { parUser->DisconnectUser(parReason); }

    // The AI takes the next user session id (a counter at 5 gives it 5 and moves to 6). It has no
    // socket and a zeroed peer address. Each human already in session, but no AI, gets
    // PlayerJoined, every AI variable in order, then PlayerJoinFinished. The caller's variables
    // are applied last, as a host request.
    void TDedicatedSession::AddAIUser(const Network::TKovNetId& parId, TFastHashMap<estring, estring>& ioVariables)
    {
      const uint32_t sessionId = FNextUserSessionId++;
      TUserStatistics stats;
      // The display name goes into the first statistics group, under the key @name.
      stats[0][estring("@name")] = estring("Computer");
      Info_("Client IA added in session (KovNetId : " + parId.ConvertToString() + ", UserSessionId : " + Decimal_(sessionId) + ")");
      sockaddr_storage noPeer;
      std::memset(&noPeer, 0, sizeof(noPeer));
      TDedicatedUser* ai = CreateDedicatedUser(sessionId, parId, this, nullptr, noPeer, stats);
      FUserInSession.push_back(ai);
      using namespace Network;
      // Loops over a copy, so the loop does not depend on FUserInSession staying as it was while
      // messages go out.
      const evector<TDedicatedUser*> users(FUserInSession);
      for (TDedicatedUser* user : users)
      {
        // The new AI is in the list already. It and other AIs are skipped, since only humans are
        // sent messages.
        if (user == ai || user->IsIA())
          continue;
        SendToUser(user, NETWORK_CHANNEL_DEDICATED_PLAYER_EVENT,
                   TDedicatedPlayerEventMessage{TDedicatedToClientPlayerEvent::PlayerJoined, parId.ConvertToU64(), sessionId});
        for (const estring& name : ai->GetVariableNamesInOrder())
        {
          TDedicatedRequestUpdateClientSidePlayerProperty message;
          message.UserSessionId = sessionId;
          message.PropertyUpdate.VarKey = name;
          message.PropertyUpdate.VarValue = *ai->GetVariableValue(name);
          SendToUser(user, NETWORK_CHANNEL_DEDICATED_UPDATE_CLIENT_USER_PROPERTY, message);
        }
        SendToUser(user, NETWORK_CHANNEL_DEDICATED_PLAYER_EVENT,
                   TDedicatedPlayerEventMessage{TDedicatedToClientPlayerEvent::PlayerJoinFinished, parId.ConvertToU64(), sessionId});
      }
      // Runs after the join announcements and before the caller's variables are applied.
      ChooseGameSpecificParametersForNewClient(ai);
      TFastHashMap<estring, estring> variables;
      // The swap leaves the caller's map empty; the loop walks the moved-out entries.
      std::swap(variables, ioVariables);
      for (auto& entry : variables)
        ai->RequestChangeUserVar(entry.first, entry.second, false, true, false, false);
    }
  }
}
