// The remote console's commands on the session. The console acts as an
// administrator: every change goes through the rights of the property or player
// variable it touches with the administrator flag, bans and kicks apply at
// once, and each command writes exactly one answer on the console it came from.
// Only an authenticated console reaches here.
#include "DedicatedServer/Headers/DedicatedSessionProperties.h"
#include "DedicatedServer/Headers/DedicatedSessionStateEngine.h"
#include "DedicatedServer/Headers/SessionCommands.h"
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
    }

    void TSpecificDedicatedSession::VirtualExecuteRConCommand(const estring& parCommand, ServerTools::IVirtualConsole* parDisplay)
    {
      Network::NetworkLog(Network::LogSeverity::info, ("RCon request command : " + CommandForLog(FSessionProperties, parCommand)).c_str());
      auto answer = [parDisplay](const char* parText) { parDisplay->OutMessage(estring(parText)); };
      if (FSessionProperties == nullptr)
        return answer("Invalid command.");

      const TParsedSessionCommand command = ParseSessionCommand(parCommand);
      switch (command.Command)
      {
        case SessionCommand::Launch:
        {
          // The state refuses it as well; the operator is told rather than "Ok.".
          if (IsStopping())
            return answer("Launch refused: the server is stopping");
          bool someoneToPlay = false;
          for (TDedicatedUser* user : FUserInSession)
            someoneToPlay = someoneToPlay || !user->IsInWaitQueue();
          if (!someoneToPlay)
            return answer("No player connected and ready to play");
          if (FSessionStateEngine != nullptr)
            FSessionStateEngine->OnEventOccured(nullptr, DedicatedEvent::GameLaunched);
          return answer(OK_);
        }
        case SessionCommand::CancelLaunch:
          if (FSessionStateEngine != nullptr)
            FSessionStateEngine->OnEventOccured(nullptr, DedicatedEvent::CancelGameLaunched);
          return answer(OK_);
        case SessionCommand::SetPVar:
        {
          if (!command.WellFormed)
            return answer("Not enough parameters : setpvar USER_ID VARIABLE_NAME VARIABLE_VALUE");
          // "Big Boss" between double quotes is the name Big Boss.
          estring value = command.Value;
          if (value.size() > 1 && value.c_str()[0] == '"' && value.c_str()[value.size() - 1] == '"')
            value = value.substr(1, value.size() - 2);
          if (TDedicatedUser* user = GetDedicatedClient(command.Target))
            user->RequestChangeUserVar(command.VariableName, value, false, false, true, false);
          return answer(OK_);
        }
        case SessionCommand::SetSVar:
        {
          constexpr const char* usage = "Not enough parameters : setsvar VARIABLE_NAME VARIABLE_VALUE";
          if (!command.WellFormed)
            return answer(usage);
          if (command.VariableName == DedicatedVarNbMaxPlayer)
          {
            if (!command.ValueIsNumber)
              return answer(usage);
            UpdateNbMaxPlayers(command.ValueNumber, false, false, true, false);
          }
          else
            FSessionProperties->RequestChangeProperties(command.VariableName, command.Value, false, false, true, false);
          // The property table's own log lines tell whether the change was made.
          return answer(OK_);
        }
        // The console's table has matched the first word, so kick and ban take
        // any end of the name; unban wants a blank after it. An identity that is
        // no user's does nothing but is not refused.
        case SessionCommand::Kick:
          if (command.Arguments.size() != 1)
            return answer("Not enough parameters : kick CLIENT_ID");
          if (command.TargetIsUser())
            if (TDedicatedUser* user = GetDedicatedClient(command.Target))
              KickUser(user, MMS::OperationResult::Kicked);
          return answer(OK_);
        case SessionCommand::Ban:
          // No ban for the next game here: the hours are wanted.
          if (command.Arguments.size() != 2 || !command.HasHours)
            return answer("Not enough parameters : ban CLIENT_ID DELAY_IN_HOUR");
          if (command.TargetIsUser())
            RequestBanClient(command.Target, command.Hours);
          return answer(OK_);
        case SessionCommand::Unban:
          if (!command.BlankAfterName)
            break;
          if (command.Arguments.size() != 1)
            return answer("Not enough parameters : unban CLIENT_ID");
          if (command.TargetIsUser())
            RequestUnbanClient(command.Target);
          return answer(OK_);
        case SessionCommand::DisplayAllClients:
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
        case SessionCommand::AddAI:  // the players' only
        case SessionCommand::RemoveAI:
        case SessionCommand::Unknown:
          break;
      }
      answer("Invalid command.");
    }
  }
}
