// The session's side of a player's connection: reading its frames and handing
// each message to what handles it.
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
  }
}
