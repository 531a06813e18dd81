// The session's side of a player's connection: reading its frames and the text
// commands it sends.
#include <cstdlib>

#include "DedicatedServer/Headers/DedicatedSession.h"
#include "DedicatedServer/Headers/DedicatedSessionProperties.h"
#include "DedicatedServer/Headers/DedicatedSessionStateEngine.h"
#include "DedicatedServer/Headers/DedicatedVariable.h"
#include "DedicatedServerCommon/Headers/DedicatedServerMessages.h"
#include "KovCore/Headers/StringFormat.h"
#include "KovCore/Headers/StringUtils.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "MatchMakingCommon/Headers/OperationResult.h"
#include "ServerTools/Headers/ServerLog.h"

namespace Kovan
{
  namespace Dedicated
  {
    namespace LogSeverity = Network::LogSeverity;
    using Network::NetworkLog;
    using ServerTools::EscapeForLog;

    namespace
    {
      void Info_(const estring& parLine) { NetworkLog(LogSeverity::info, parLine.c_str()); }

      // A user identity from a whole decimal token, or the invalid id.
      Network::TKovNetId IdFromToken_(const estring& parToken)
      {
        if (parToken.size() == 0)
          return Network::TKovNetId();
        for (size_t i = 0; i < parToken.size(); ++i)
          if (parToken.c_str()[i] < '0' || parToken.c_str()[i] > '9')
            return Network::TKovNetId();
        return Network::TKovNetId(parToken.c_str(), parToken.size());
      }
    }

    void TDedicatedSession::CallbackPacketReceivedFromPlayer(bufferevent*, void* parUser)
    {
      TDedicatedUser* user = static_cast<TDedicatedUser*>(parUser);
      if (user->FSession != nullptr)
        user->FSession->OnPacketReceivedFromPlayer(user);
    }

    void TDedicatedSession::CallbackErrorReceivedFromPlayer(bufferevent*, short, void* parUser)
    {
      static_cast<TDedicatedUser*>(parUser)->DisconnectUser(MMS::OperationResult::ConnectionLost);
    }

    void TDedicatedSession::OnPacketReceivedFromPlayer(TDedicatedUser* parUser)
    {
      Network::TPacketHelperBase* helper = FServices.PacketHelperForUsers;
      if (helper == nullptr)
        return;
      for (;;)
      {
        Network::TBufferEventSocket* socket = parUser->GetSocket();
        if (socket == nullptr || parUser->FIsBeingDropped)
          return;
        uint16_t size = 0;
        if (!helper->ReceivePacket(socket, parUser->FPacketSize, size))
        {
          parUser->DisconnectUser(MMS::OperationResult::ConnectionLost);
          return;
        }
        if (size == 0)
          return;
        const uint8_t channel = static_cast<uint8_t>(helper->GetBufferForPacket()[0]);
        Network::TFixedBufferReader reader(helper->GetBufferForPacket() + 1, size - 1u);
        switch (channel)
        {
          case Network::NETWORK_CHANNEL_DEDICATED_PLAYER_COMMAND:
          {
            TDedicatedPlayerCommand command;
            if (!Network::DecodeMessage(reader, command))
            {
              Info_("Failed to decode command packet from client " + parUser->GetIdText());
              break;
            }
            VirtualExecuteClientCommand(parUser, command.Command);
            break;
          }
          case Network::NETWORK_CHANNEL_DEDICATED_STATE_WILL_CHANGE:
          {
            TDedicatedStatePlayerCommand request;
            if (!Network::DecodeMessage(reader, request))
            {
              Info_("Failed to decode state request packet from client " + parUser->GetIdText());
              break;
            }
            if (FSessionStateEngine != nullptr)
              FSessionStateEngine->OnClientRequestChangeState(parUser, request.RequestedState);
            break;
          }
          case Network::NETWORK_CHANNEL_DEDICATED_IGNORED:
          case Network::NETWORK_CHANNEL_DEDICATED_SYSTEM_MSG:
          case Network::NETWORK_CHANNEL_DEDICATED_CLIENT_DATA:
            // Pongs and tick data belong to the game's running phases.
            break;
          default:
            Info_("Dropping packet on unexpected channel " + Format("%1", unsigned(channel)) + " from client " + parUser->GetIdText());
            break;
        }
      }
    }

    namespace
    {
      // The command as a log line may show it: peer text escaped, and the value
      // of a hidden property ("setsvar Password ...") masked.
      estring CommandForLog_(const TDedicatedSessionProperties* parProperties, const estring& parCommand)
      {
        estring head, rest;
        SplitString(parCommand, " ", &head, &rest);
        if (head == "setsvar" && parProperties != nullptr)
        {
          estring name, value;
          SplitString(rest, " ", &name, &value);
          const TDedicatedVariable* variable = parProperties->GetVariable(name);
          if (variable != nullptr && variable->MustHide())
            return "setsvar " + name + " " + HIDDEN_VALUE_FOR_LOG;
        }
        return EscapeForLog(parCommand);
      }
    }

    void TDedicatedSession::VirtualExecuteClientCommand(TDedicatedUser* parFromUser, const estring& parCommand)
    {
      const estring id = parFromUser->GetIdText();
      const estring forLog = CommandForLog_(FSessionProperties, parCommand);
      Info_("Client " + id + " request command : " + forLog);
      const bool isHost = parFromUser->FIsHost;
      auto invalid = [&]() { Info_("Invalid command received from client " + id + " : " + forLog); };
      auto rejected = [&]() { Info_("Command received from client " + id + " rejected (reason : not enough right) : " + forLog); };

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
        SplitString(parCommand, " ", &head, &rest);
        if (head != "setpvar" || rest.size() == 0)
          return invalid();
        SplitString(rest, " ", &idText, &remainder);
        const Network::TKovNetId target = IdFromToken_(idText);
        if (!target.IsValid() || !Network::IsUser(target) || remainder.size() == 0)
          return invalid();
        SplitString(remainder, " ", &name, &value);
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
        SplitString(parCommand, " ", &head, &rest);
        if (head != "setsvar" || rest.size() == 0)
          return invalid();
        SplitString(rest, " ", &name, &value);
        const bool isAdmin = HasClientAdminRights(parFromUser, 's');
        if (name == "NbMaxPlayer")
          UpdateNbMaxPlayers(ReadValueAsU32(value), true, isHost, isAdmin, false);
        else if (FSessionProperties != nullptr)
          FSessionProperties->RequestChangeProperties(name, value, true, isHost, isAdmin, false);
        return;
      }
      if (parCommand.StartsWith("kick "))
      {
        const evector<estring> tokens = SplitString(parCommand, " ");
        if (tokens.size() < 2)
          return invalid();
        const Network::TKovNetId target = IdFromToken_(tokens[1]);
        if (!target.IsValid() || !Network::IsUser(target))
          return invalid();
        if (!isHost && !HasClientAdminRights(parFromUser, 'k'))
          return rejected();
        if (TDedicatedUser* targetUser = GetDedicatedClient(target))
          targetUser->DisconnectUser(MMS::OperationResult::Kicked);
        return;
      }
      invalid();
    }
  }
}
