// The text commands the session's players send: who may run which, and what
// each does. Nothing is ever answered to the player; the log tells what
// happened.
#include "DedicatedServer/Headers/AIPropertiesReader.h"
#include "DedicatedServer/Headers/DedicatedCommandParsing.h"
#include "DedicatedServer/Headers/DedicatedPropertyNames.h"
#include "DedicatedServer/Headers/DedicatedSession.h"
#include "DedicatedServer/Headers/DedicatedSessionProperties.h"
#include "DedicatedServer/Headers/DedicatedSessionStateEngine.h"
#include "DedicatedServer/Headers/SessionCommands.h"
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

    // The token is turned into an id by ClientIdFromToken.
    Network::TKovNetId TDedicatedSession::GetClientIdFromToken(const estring& parToken) const { return ClientIdFromToken(parToken); }

    // ----------------------------------------------------------------- client commands

    void TDedicatedSession::VirtualExecuteClientCommand(TDedicatedUser* parFromUser, const estring& parCommand)
    {
      const estring id = parFromUser->GetIdText();
      // Log lines use the form CommandForLog builds with the property table, not the raw command
      // text.
      const estring forLog = CommandForLog(FSessionProperties, parCommand);
      Info_("Client " + id + " request command : " + forLog);
      const bool isHost = parFromUser->IsHost();
      auto invalid = [&]() { Info_("Invalid command received from client " + id + " : " + forLog); };
      auto rejected = [&]() { Info_("Command received from client " + id + " rejected (reason : not enough right) : " + forLog); };
      // The host passes every check made through mayRun. Anyone else needs the admin right named
      // by the letter, which is passed as its character code.
      auto mayRun = [&](uint32_t parRight) { return isHost || HasClientAdminRights(parFromUser, parRight); };

      const TParsedSessionCommand command = ParseSessionCommand(parCommand);
      const size_t arguments = command.Arguments.size();
      switch (command.Command)
      {
        // Launch and cancel share right 'l' and reach the engine as events; without an engine they
        // do nothing.
        case SessionCommand::Launch:
        case SessionCommand::CancelLaunch:
          if (!mayRun('l'))
            return rejected();
          if (FSessionStateEngine != nullptr)
            FSessionStateEngine->OnEventOccured(parFromUser, command.Command == SessionCommand::Launch ? DedicatedEvent::GameLaunched
                                                                                                       : DedicatedEvent::CancelGameLaunched);
          return;
        case SessionCommand::SetPVar:
        {
          if (!command.WellFormed)
            return invalid();
          // Without the 'p' right or host status, a user may change only its own variable. The
          // fromUser flag is set only when the target is the sender.
          TDedicatedUser* targetUser = GetDedicatedClient(command.Target);
          const bool isAdmin = HasClientAdminRights(parFromUser, 'p');
          if (targetUser == nullptr || (!isAdmin && targetUser != parFromUser && !isHost))
            return rejected();
          targetUser->RequestChangeUserVar(command.VariableName, command.Value, targetUser == parFromUser, isHost, isAdmin, false);
          return;
        }
        // No right is checked here: the property's rights decide. The player count goes through
        // UpdateNbMaxPlayers and must be a number. Every other name goes to the property table as
        // a request from the user.
        case SessionCommand::SetSVar:
        {
          if (!command.WellFormed)
            return invalid();
          // The property's own rights decide who may change it.
          const bool isAdmin = HasClientAdminRights(parFromUser, 's');
          if (command.VariableName == DedicatedVarNbMaxPlayer)
          {
            if (!command.ValueIsNumber)
              return invalid();
            UpdateNbMaxPlayers(command.ValueNumber, true, isHost, isAdmin, false);
          }
          else if (FSessionProperties != nullptr)
            FSessionProperties->RequestChangeProperties(command.VariableName, command.Value, true, isHost, isAdmin, false);
          return;
        }
        case SessionCommand::Kick:
          // Words after the identity are ignored.
          if (!command.BlankAfterName || arguments < 1 || !command.TargetIsUser())
            return invalid();
          if (!mayRun('k'))
            return rejected();
          // The sender may kick itself: nothing of it is used after this.
          if (TDedicatedUser* targetUser = GetDedicatedClient(command.Target))
            KickUser(targetUser, MMS::OperationResult::Kicked);
          return;
        // Exactly one argument bans for the next game, allowed to the host or to holders of 'b'.
        // Exactly two need the second read as hours, and any other count is invalid.
        case SessionCommand::Ban:
          if (!command.BlankAfterName || (arguments != 1 && arguments != 2) || !command.TargetIsUser())
            return invalid();
          if (arguments == 1)
          {
            if (!mayRun('b'))
              return rejected();
            RequestBanClientForNextGame(command.Target);
            return;
          }
          if (!command.HasHours)
            return invalid();
          // A timed ban takes the right: being the host is not enough.
          if (!HasClientAdminRights(parFromUser, 'b'))
            return rejected();
          RequestBanClient(command.Target, command.Hours);
          return;
        case SessionCommand::Unban:
          if (!command.BlankAfterName || arguments != 1 || !command.TargetIsUser())
            return invalid();
          if (!mayRun('u'))
            return rejected();
          RequestUnbanClient(command.Target);
          return;
        case SessionCommand::AddAI:
        {
          // The properties are read before the right check, so a refused command has still been
          // parsed.
          TFastHashMap<estring, estring> properties;
          if (command.Rest.size() != 0)
            ReadAIProperties(command.Rest, properties);
          if (!mayRun('a'))
            return rejected();
          RequestAddAI(properties);
          return;
        }
        case SessionCommand::RemoveAI:
          // Needs exactly one AI target. Removing an AI uses the 'b' right, as banning does.
          if (arguments != 1 || !command.TargetIsAI())
            return invalid();
          if (!mayRun('b'))
            return rejected();
          RequestRemoveAI(command.Target);
          return;
        // These kinds, and every invalid case above that breaks, end in the single invalid log
        // line below.
        case SessionCommand::DisplayAllClients:  // the console's only
        case SessionCommand::Unknown:
          break;
      }
      invalid();
    }
  }
}
