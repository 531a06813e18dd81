// The text commands the session's players send: who may run which, and what
// each does. Nothing is ever answered to the player; the log tells what
// happened.
#include "DedicatedServer/Headers/AIPropertiesReader.h"
#include "DedicatedServer/Headers/DedicatedCommandParsing.h"
#include "DedicatedServer/Headers/DedicatedSession.h"
#include "DedicatedServer/Headers/DedicatedSessionProperties.h"
#include "DedicatedServer/Headers/DedicatedSessionStateEngine.h"
#include "KovCore/Headers/StringFormat.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "MatchMakingCommon/Headers/OperationResult.h"
#include "ServerTools/Headers/ServerLog.h"

namespace Kovan
{
  namespace Dedicated
  {
    namespace LogSeverity = Network::LogSeverity;
    using Network::NetworkLog;

    namespace
    {
      void Info_(const estring& parLine) { NetworkLog(LogSeverity::info, parLine.c_str()); }
    }

    Network::TKovNetId TDedicatedSession::GetClientIdFromToken(const estring& parToken) const { return ClientIdFromToken(parToken); }

    // ----------------------------------------------------------------- client commands

    void TDedicatedSession::VirtualExecuteClientCommand(TDedicatedUser* parFromUser, const estring& parCommand)
    {
      const estring id = parFromUser->GetIdText();
      const estring forLog = CommandForLog(FSessionProperties, parCommand);
      Info_("Client " + id + " request command : " + forLog);
      const bool isHost = parFromUser->FIsHost;
      auto invalid = [&]() { Info_("Invalid command received from client " + id + " : " + forLog); };
      auto rejected = [&]() { Info_("Command received from client " + id + " rejected (reason : not enough right) : " + forLog); };
      auto isUserId = [](const Network::TKovNetId& parId) { return parId.IsValid() && Network::IsUser(parId); };

      if (parCommand == "launch" || parCommand == "cancel_launch")
      {
        if (!isHost && !HasClientAdminRights(parFromUser, 'l'))
          return rejected();
        if (FSessionStateEngine != nullptr)
          FSessionStateEngine->OnEventOccured(parFromUser, parCommand == "launch" ? DedicatedEvent::GameLaunched
                                                                                   : DedicatedEvent::CancelGameLaunched);
        return;
      }
      if (parCommand.StartsWith("setpvar"))
      {
        estring head, rest, idText, remainder, name, value;
        SplitAtFirstBlank(parCommand, head, rest);
        if (head != "setpvar" || rest.size() == 0)
          return invalid();
        SplitAtFirstBlank(rest, idText, remainder);
        const Network::TKovNetId target = ClientIdFromToken(idText);
        if (!isUserId(target) || remainder.size() == 0)
          return invalid();
        SplitAtFirstBlank(remainder, name, value);
        if (name.size() == 0 || value.size() == 0)
          return invalid();
        TDedicatedUser* targetUser = GetDedicatedClient(target);
        const bool isAdmin = HasClientAdminRights(parFromUser, 'p');
        if (targetUser == nullptr || (!isAdmin && targetUser != parFromUser && !isHost))
          return rejected();
        targetUser->RequestChangeUserVar(name, value, targetUser == parFromUser, isHost, isAdmin, false);
        return;
      }
      if (parCommand.StartsWith("setsvar"))
      {
        estring head, rest, name, value;
        SplitAtFirstBlank(parCommand, head, rest);
        if (head != "setsvar" || rest.size() == 0)
          return invalid();
        SplitAtFirstBlank(rest, name, value);
        // The property's own rights decide who may change it.
        const bool isAdmin = HasClientAdminRights(parFromUser, 's');
        if (name == "NbMaxPlayer")
        {
          uint32_t capacity = 0;
          if (!ParseDecimalU32_ROK(value, capacity))
            return invalid();
          UpdateNbMaxPlayers(capacity, true, isHost, isAdmin, false);
        }
        else if (FSessionProperties != nullptr)
          FSessionProperties->RequestChangeProperties(name, value, true, isHost, isAdmin, false);
        return;
      }
      if (parCommand.StartsWith("kick "))
      {
        const evector<estring> tokens = SplitIntoTokens(parCommand);
        if (tokens.size() < 2 || !isUserId(ClientIdFromToken(tokens[1])))
          return invalid();
        if (!isHost && !HasClientAdminRights(parFromUser, 'k'))
          return rejected();
        // The sender may kick itself: nothing of it is used after this.
        if (TDedicatedUser* targetUser = GetDedicatedClient(ClientIdFromToken(tokens[1])))
          KickUser(targetUser, MMS::OperationResult::Kicked);
        return;
      }
      if (parCommand.StartsWith("ban "))
      {
        const evector<estring> tokens = SplitIntoTokens(parCommand);
        if ((tokens.size() != 2 && tokens.size() != 3) || !isUserId(ClientIdFromToken(tokens[1])))
          return invalid();
        const Network::TKovNetId target = ClientIdFromToken(tokens[1]);
        if (tokens.size() == 2)
        {
          if (!isHost && !HasClientAdminRights(parFromUser, 'b'))
            return rejected();
          RequestBanClientForNextGame(target);
          return;
        }
        uint32_t hours = 0;
        if (!ParseDecimalU32_ROK(tokens[2], hours))
          return invalid();
        if (!HasClientAdminRights(parFromUser, 'b'))
          return rejected();
        RequestBanClient(target, hours);
        return;
      }
      if (parCommand.StartsWith("unban "))
      {
        const evector<estring> tokens = SplitIntoTokens(parCommand);
        if (tokens.size() != 2 || !isUserId(ClientIdFromToken(tokens[1])))
          return invalid();
        if (!isHost && !HasClientAdminRights(parFromUser, 'u'))
          return rejected();
        RequestUnbanClient(ClientIdFromToken(tokens[1]));
        return;
      }
      if (parCommand.StartsWith("add_ai"))
      {
        estring head, rest;
        SplitAtFirstBlank(parCommand, head, rest);
        TFastHashMap<estring, estring> properties;
        if (rest.size() != 0)
          ReadAIProperties(rest, properties);
        if (!isHost && !HasClientAdminRights(parFromUser, 'a'))
          return rejected();
        RequestAddAI(properties);
        return;
      }
      if (parCommand.StartsWith("remove_ai"))
      {
        const evector<estring> tokens = SplitIntoTokens(parCommand);
        if (tokens.size() == 2)
        {
          const Network::TKovNetId target = ClientIdFromToken(tokens[1]);
          if (!target.IsValid() || !Network::IsIA(target))
            return invalid();
          if (!isHost && !HasClientAdminRights(parFromUser, 'b'))
            return rejected();
          RequestRemoveAI(target);
          return;
        }
      }
      invalid();
    }
  }
}
