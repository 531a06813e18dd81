// The session's side of a player's connection: reading its frames and handing
// each message to what handles it.
#include <cstdlib>

#include "DedicatedServer/Headers/ClientFloodLimits.h"
#include "DedicatedServer/Headers/DedicatedSession.h"
#include "DedicatedServer/Headers/DedicatedSessionProperties.h"
#include "DedicatedServer/Headers/DedicatedSessionStateEngine.h"
#include "DedicatedServer/Headers/DedicatedVariable.h"
#include "DedicatedServerCommon/Headers/ClientDataFrames.h"
#include "DedicatedServerCommon/Headers/DedicatedServerMessages.h"
#include "KovCore/Headers/StringFormat.h"
#include "KovCore/Headers/StringUtils.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "KovNetworkBase/Headers/NetworkPacket.h"
#include "KovNetworkBase/Headers/Sockets.h"
#include "ServerTools/Headers/FileLogService.h"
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
      void DropWarning_(TDedicatedUser* parUser, const char* parReason)
      {
        // The reason text is appended directly after the id, so it carries its own leading space.
        RefuseClientFrame(parUser, "Drop packet received from client " + parUser->GetIdText() + parReason);
      }
    }

    // A frame is one channel byte followed by its body, so it must hold at least that first byte.
    // The return value tells the caller whether to keep reading this user's socket.
    bool TDedicatedSession::OnFrameFromPlayer(TDedicatedUser* parUser, const uint8_t* parFrame, uint16_t parSize)
    {
      Network::TPacketHelperBase* helper = FServices.PacketHelperForUsers;
      // A user that left (kicked, dropped, disconnected) has nothing more dispatched.
      if (helper == nullptr || !IsUserInSession(parUser) || parUser->IsBeingDropped())
        return false;
      const uint8_t channel = parFrame[0];
      // The reader sees only the body after the channel byte; client data below is decoded from
      // the raw bytes instead.
      Network::TFixedBufferReader reader(reinterpret_cast<const char*>(parFrame) + 1, parSize - 1u);
      switch (channel)
      {
        case Network::NETWORK_CHANNEL_DEDICATED_CLIENT_DATA:
        {
          TClientDataEnvelope envelope;
          // A frame that does not decode is refused through RefuseClientFrame and goes no further.
          if (!DecodeClientDataEnvelope(parFrame + 1, parSize - 1u, envelope))
          {
            RefuseClientFrame(parUser, "Invalid client packet data received from " + parUser->GetIdText());
            break;
          }
          // The relay puts an 8-byte sender where the 4-byte target was: a frame
          // that would relay above the frame limit would make every receiver
          // drop its connection, so it goes no further.
          if (size_t(parSize) + 4u > helper->GetMaxPacketSize())
          {
            // With a frame limit of 1024, a 1021-byte frame would relay as 1025 and is refused,
            // while 1020 relays as 1024 and passes.
            DropWarning_(parUser, Format(" (reason : relayed data would exceed the frame limit, size %1)", unsigned(parSize)).c_str());
            break;
          }
          // The inner packet is rebuilt from the envelope's payload and takes the envelope's
          // channel, not the outer one.
          Network::TNetworkPacketPtr inner = Network::TNetworkPacket::FromData(envelope.Payload, static_cast<uint16_t>(envelope.PayloadSize));
          inner->Channel = envelope.InnerChannel;
          OnClientDataPacketReceived(parUser, inner, envelope.TargetSessionPlayerId);
          break;
        }
        // Accepted and dropped with no log, and reading goes on.
        case Network::NETWORK_CHANNEL_DEDICATED_IGNORED:
          break;
        case Network::NETWORK_CHANNEL_DEDICATED_SYSTEM_MSG:
        {
          TDedicatedSystemMessage message;
          // For the three decoded channels, a failed decode only logs through DropWarning_. The
          // handler is not called and the return below still decides about the socket.
          if (!Network::DecodeMessage(reader, message))
          {
            DropWarning_(parUser, "(reason : decode packet failed, channel : NETWORK_CHANNEL_DEDICATED_SYSTEM_MSG)");
            break;
          }
          OnClientSystemMessageReceived(parUser, message);
          break;
        }
        case Network::NETWORK_CHANNEL_DEDICATED_PLAYER_COMMAND:
        {
          TDedicatedPlayerCommand command;
          if (!Network::DecodeMessage(reader, command))
          {
            DropWarning_(parUser, "(reason : decode packet failed, channel : NETWORK_CHANNEL_DEDICATED_PLAYER_COMMAND)");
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
            DropWarning_(parUser, "(reason : decode packet failed, channel : NETWORK_CHANNEL_DEDICATED_STATE_WILL_CHANGE)");
            break;
          }
          // A state request is ignored when the session has no state engine.
          if (FSessionStateEngine != nullptr)
            FSessionStateEngine->OnClientRequestChangeState(parUser, request.RequestedState);
          break;
        }
        default:
          // Any channel not listed above is refused and logged with its number.
          DropWarning_(parUser, Format(" (reason : invalid channel, channel %1)", unsigned(channel)).c_str());
          break;
      }
      // The socket is read on only while the user is still in the session and not being dropped.
      return IsUserInSession(parUser) && parUser->GetSocket() != nullptr && !parUser->IsBeingDropped();
    }

    // needTicks is true only when there is a state engine with a current state that asks for
    // client tick management.
    void TDedicatedSession::OnClientDataPacketReceived(TDedicatedUser* parFrom, const Network::TNetworkPacketPtr& parInner,
                                                       uint32_t parTargetSessionPlayerId)
    {
      if (!IsUserInSession(parFrom) || !parInner)
        return;
      const bool needTicks = FSessionStateEngine != nullptr && FSessionStateEngine->GetCurrentState() != nullptr &&
                             FSessionStateEngine->NeedClientTickManagement();
      const uint8_t* payload = parInner->Data();
      const size_t payloadSize = parInner->DataSize;
      switch (parInner->Channel)
      {
        // Player actions count only under tick management. Spectators in the wait queue are
        // refused. Actions are not relayed here but handed to FTickRelay, and a relay refusal
        // disconnects the sender as Kicked.
        case Network::NETWORK_CHANNEL_USER_MESSAGE:
          if (!needTicks)
            break;
          if (parFrom->IsInWaitQueue())
          {
            DropWarning_(parFrom, " (reason : client is spectator and is trying to send packet reserved for playing client !)");
            break;
          }
          if (!FTickRelay.AddActionsIFP(parFrom->GetTickState(), parFrom->GetMmsUserId(), parInner))
          {
            NetworkLog(LogSeverity::warn, ("Disconnecting client " + parFrom->GetIdText()).c_str());
            parFrom->DisconnectUser(MMS::OperationResult::Kicked);
          }
          break;
        // The digest reaches the relay only when it decodes, but the packet is relayed to the
        // clients either way.
        case Network::NETWORK_CHANNEL_USER_CHECKSUM:
          if (!needTicks || parFrom->IsInWaitQueue())
            break;
          {
            TClientTickDigest digest;
            if (DecodeClientTickDigest(payload, payloadSize, digest))
              FTickRelay.OnDigestReceived(parFrom->GetTickState(), digest.Tick, digest.Digest);
          }
          SendClientDataPacketToClients(parFrom, parInner, parTargetSessionPlayerId);
          break;
        case Network::NETWORK_CHANNEL_USER_CHAT:
        {
          // A line AdmitClientChatLine refuses is neither logged nor relayed.
          if (!AdmitClientChatLine(parFrom))
            break;
          // A malformed line is logged empty and relayed all the same.
          TClientChatLine chat;
          DecodeClientChatLine(payload, payloadSize, chat);
          if (FServices.ChatLog != nullptr)
            FServices.ChatLog->Write(Format("%1: %2", parFrom->GetMmsUserId().ConvertToU64(), chat.Text));
          SendClientDataPacketToClients(parFrom, parInner, parTargetSessionPlayerId);
          break;
        }
        // Other inner channels do nothing here but still reach the state engine below.
        default:
          break;
      }
      // A kicked sender is out of the session: nothing more is done for it.
      if (FSessionStateEngine != nullptr && IsUserInSession(parFrom))
        FSessionStateEngine->OnClientDataPacketReceivedFromClient(parFrom, parInner);
    }

    void TDedicatedSession::OnClientSystemMessageReceived(TDedicatedUser* parFrom, const TDedicatedSystemMessage& parMessage)
    {
      // Only Pong is accepted. Its AdditionalData is the ping id echoed back, matched against the
      // time of the last ping round.
      if (parMessage.Command == TClientToDedicatedCommand::Pong)
        parFrom->OnPingReceived(parMessage.AdditionalData, FDateLastPingUpdate);
      else
        DropWarning_(parFrom, Format(" (reason : invalid system command %1)", unsigned(parMessage.Command)).c_str());
    }

    // Runs at most once per PingPeriodInSec. A zero stored time means no round has run yet, so the
    // first call always goes through. With 3 humans and 1 AI, a round sends 3 pings and reports
    // each of the 4 users' last ping to the 3 humans, making 12 reports.
    void TDedicatedSession::UpdateClientPingIFN()
    {
      const THighPerformanceCounter now = GetHighPerformanceCounter();
      if (FDateLastPingUpdate.GetUnderlyingData() != 0 &&
          GetHighPerformanceDeltaTimeInMilliSec(FDateLastPingUpdate, now) < SecondsInMs_(PingPeriodInSec))
        return;
      FDateLastPingUpdate = now;
      using namespace Network;
      // Sends never remove a user, so the list holds still during the loops.
      for (TDedicatedUser* user : FUserInSession)
      {
        // A user still waiting from the previous round is marked as having missed it before a new
        // ping id is issued.
        if (user->IsWaitingPing())
          user->OnPingNotReceived();
        const uint32_t id = user->IncPingIdGenerator();
        user->WaitNextPing();
        if (!user->IsIA())
          SendToUser(user, NETWORK_CHANNEL_DEDICATED_SYSTEM_MSG, TDedicatedSystemMessage{TDedicatedToClientCommand::Ping, id});
        // The value broadcast is the last ping measured, not the one just sent.
        const TDedicatedUpdateClientPingValueMessage report{user->GetMmsUserId().ConvertToU64(), user->GetLastPing()};
        for (TDedicatedUser* receiver : FUserInSession)
          if (!receiver->IsIA())
            SendToUser(receiver, NETWORK_CHANNEL_DEDICATED_UPDATE_PING_VALUE, report);
      }
    }
  }
}
