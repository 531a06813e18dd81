// The remote console's commands on the session. The console acts as an
// administrator: every change goes through the rights of the property or player
// variable it touches with the administrator flag, bans and kicks apply at
// once, and each command writes exactly one answer on the console it came from.
// Only an authenticated console reaches here.
#include "DedicatedServer/Headers/DedicatedCommandParsing.h"
#include "DedicatedServer/Headers/DedicatedSessionProperties.h"
#include "DedicatedServer/Headers/DedicatedSessionStateEngine.h"
#include "DedicatedServerCommonSpecific/Headers/SpecificDedicatedDefinitions.h"
#include "DedicatedServerSpecific/Headers/SpecificDedicatedSession.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "MatchMakingCommon/Headers/OperationResult.h"
#include "ServerTools/Headers/ConsoleAdmin.h"
#include "ServerTools/Headers/ServerLog.h"

namespace Kovan
{
  namespace Dedicated
  {
    namespace
    {
      constexpr const char* OK_ = "Ok.";

      bool IsUserId_(const Network::TKovNetId& parId) { return parId.IsValid() && Network::IsUser(parId); }
    }

    void TSpecificDedicatedSession::VirtualExecuteRConCommand(const estring& parCommand, ServerTools::IVirtualConsole* parDisplay)
    {
      Network::NetworkLog(Network::LogSeverity::info, ("RCon request command : " + CommandForLog(FSessionProperties, parCommand)).c_str());
      auto answer = [parDisplay](const char* parText) { parDisplay->OutMessage(estring(parText)); };
      if (FSessionProperties == nullptr)
        return answer("Invalid command.");

      if (parCommand == "launch")
      {
        bool someoneToPlay = false;
        for (TDedicatedUser* user : FUserInSession)
          someoneToPlay = someoneToPlay || !user->FIsInWaitQueue;
        if (!someoneToPlay)
          return answer("No player connected and ready to play");
        if (FSessionStateEngine != nullptr)
          FSessionStateEngine->OnEventOccured(nullptr, DedicatedEvent::GameLaunched);
        return answer(OK_);
      }
      if (parCommand == "cancel_launch")
      {
        if (FSessionStateEngine != nullptr)
          FSessionStateEngine->OnEventOccured(nullptr, DedicatedEvent::CancelGameLaunched);
        return answer(OK_);
      }
      if (parCommand.StartsWith("setpvar"))
      {
        constexpr const char* usage = "Not enough parameters : setpvar USER_ID VARIABLE_NAME VARIABLE_VALUE";
        estring head, rest, idText, remainder, name, value;
        SplitAtFirstBlank(parCommand, head, rest);
        if (head != "setpvar" || rest.size() == 0)
          return answer(usage);
        SplitAtFirstBlank(rest, idText, remainder);
        const Network::TKovNetId target = GetClientIdFromToken(idText);
        if (!IsUserId_(target) || remainder.size() == 0)
          return answer(usage);
        SplitAtFirstBlank(remainder, name, value);
        if (name.size() == 0 || value.size() == 0)
          return answer(usage);
        // "Big Boss" between double quotes is the name Big Boss.
        if (value.size() > 1 && value.c_str()[0] == '"' && value.c_str()[value.size() - 1] == '"')
          value = value.substr(1, value.size() - 2);
        if (TDedicatedUser* user = GetDedicatedClient(target))
          user->RequestChangeUserVar(name, value, false, false, true, false);
        return answer(OK_);
      }
      if (parCommand.StartsWith("setsvar"))
      {
        constexpr const char* usage = "Not enough parameters : setsvar VARIABLE_NAME VARIABLE_VALUE";
        estring head, rest, name, value;
        SplitAtFirstBlank(parCommand, head, rest);
        if (head != "setsvar" || rest.size() == 0)
          return answer(usage);
        SplitAtFirstBlank(rest, name, value);
        if (name == DedicatedVarNbMaxPlayer)
        {
          uint32_t capacity = 0;
          if (!ParseDecimalU32_ROK(value, capacity))
            return answer(usage);
          UpdateNbMaxPlayers(capacity, false, false, true, false);
        }
        else
          FSessionProperties->RequestChangeProperties(name, value, false, false, true, false);
        // The property table's own log lines tell whether the change was made.
        return answer(OK_);
      }
      if (parCommand.StartsWith("kick"))
      {
        const evector<estring> tokens = SplitIntoTokens(parCommand);
        if (tokens.size() != 2)
          return answer("Not enough parameters : kick CLIENT_ID");
        const Network::TKovNetId target = GetClientIdFromToken(tokens[1]);
        if (IsUserId_(target))
          if (TDedicatedUser* user = GetDedicatedClient(target))
            KickUser(user, MMS::OperationResult::Kicked);
        return answer(OK_);
      }
      if (parCommand.StartsWith("ban"))
      {
        constexpr const char* usage = "Not enough parameters : ban CLIENT_ID DELAY_IN_HOUR";
        const evector<estring> tokens = SplitIntoTokens(parCommand);
        uint32_t hours = 0;
        if (tokens.size() != 3 || !ParseDecimalU32_ROK(tokens[2], hours))
          return answer(usage);
        const Network::TKovNetId target = GetClientIdFromToken(tokens[1]);
        if (IsUserId_(target))
          RequestBanClient(target, hours);
        return answer(OK_);
      }
      if (parCommand.StartsWith("unban "))
      {
        const evector<estring> tokens = SplitIntoTokens(parCommand);
        if (tokens.size() != 2)
          return answer("Not enough parameters : unban CLIENT_ID");
        const Network::TKovNetId target = GetClientIdFromToken(tokens[1]);
        if (IsUserId_(target))
          RequestUnbanClient(target);
        return answer(OK_);
      }
      if (parCommand.StartsWith("display_all_clients"))
      {
        estring list("Client List :\n");
        if (FUserInSession.empty())
          list += "Server is empty !";
        for (TDedicatedUser* user : FUserInSession)
        {
          const estring* name = user->GetVariableValue(estring(DedicatedVarPlayerName));
          list = list + user->GetIdText() + " " + (name != nullptr ? ServerTools::EscapeForConsole(*name) : estring()) + "\n";
        }
        return parDisplay->OutMessage(list);
      }
      answer("Invalid command.");
    }
  }
}
