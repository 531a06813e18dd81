// The session's side of a client's login: the init message and its checks, the
// match-making server's verdict on the ticket, the statistics reads, and the
// admission checks before a player or a spectator is linked into the session.
#include <cstring>

#include "DedicatedMmsCommon/Headers/DedicatedMmsMessages.h"
#include "DedicatedServer/Headers/DedicatedPropertyNames.h"
#include "DedicatedServer/Headers/DedicatedSession.h"
#include "DedicatedServer/Headers/DedicatedSessionProperties.h"
#include "DedicatedServer/Headers/DedicatedSessionStateEngine.h"
#include "DedicatedServer/Headers/UserLoginHandler.h"
#include "DedicatedServerCommon/Headers/DedicatedServerMessages.h"
#include "KovCore/Headers/StringFormat.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "KovNetworkBase/Headers/PacketHelper.h"
#include "KovNetworkBase/Headers/SocketManager.h"
#include "ServerTools/Headers/DbRequestStatistics.h"

namespace Kovan
{
  namespace Dedicated
  {
    namespace LogSeverity = Network::LogSeverity;
    using Network::NetworkLog;
    namespace OperationResult = MMS::OperationResult;

    namespace
    {
      void Log_(LogSeverity::Type parSeverity, const estring& parLine) { NetworkLog(parSeverity, parLine.c_str()); }

      // A client's identity must be a valid id of the user kind; an AI-kind id
      // would let a client pose as one of the session's AIs.
      bool IsClientUserId_(const Network::TKovNetId& parId)
      {
        return parId.IsValid() && parId.GetMetaData() == Network::TKovNetId::KIND_USER;
      }

      // The statistics reads of a login may wait as long as the login itself may.
      constexpr double LOGIN_STATS_TIME_OUT_MS_ = 3600000.0;
    }

    // ----------------------------------------------------------------- new connections

    void TDedicatedSession::AddNewUserPendingConnection(Network::TBufferEventSocket* parSocket, const sockaddr_storage& parPeerAddress)
    {
      TUserWaitingForLogin* pending = new TUserWaitingForLogin(this, parSocket, parPeerAddress);
      if (!FUserLoginHandler->AddUser_IFP(pending))
      {
        OnConnectionWithPendingUserFailed(pending, OperationResult::PendingClientListFull);
        return;
      }
      pending->FLink.ReadFrames();
    }

    void TDedicatedSession::OnFrameFromPendingUser(TUserWaitingForLogin* parPendingUser, const uint8_t* parFrame, uint16_t parSize)
    {
      OperationResult::Type result = OperationResult::Success;
      OnInitPacketReceivedFromPendingUser(parPendingUser, parFrame, parSize, &result);
      if (result != OperationResult::Success)
        OnConnectionWithPendingUserFailed(parPendingUser, result);
    }

    void TDedicatedSession::OnInitPacketReceivedFromPendingUser(TUserWaitingForLogin* parPendingUser, const uint8_t* parFrame, uint16_t parSize,
                                                                OperationResult::Type* outResult)
    {
      *outResult = OperationResult::Success;
      const estring peer = parPendingUser->GetPeerText();
      const uint8_t channel = parFrame[0];
      if (channel != Network::NETWORK_CHANNEL_DEDICATED_INIT_CONN)
      {
        Log_(LogSeverity::warn, "Drop packet from pending client with IP " + peer + " (reason : invalid channel, channel " +
                                    Format("%1", unsigned(channel)) + ")");
        *outResult = OperationResult::Failed;
        return;
      }
      if (parPendingUser->FState != TUserLoginState::Connecting)
      {
        Log_(LogSeverity::warn, "Client with IP " + peer + " sent packet while waiting ticket validation -> Disconnected");
        *outResult = OperationResult::Refused;
        return;
      }
      Network::TFixedBufferReader reader(reinterpret_cast<const char*>(parFrame) + 1, parSize - 1u);
      TDedicatedServerInitConnectionMessage message;
      if (!Network::DecodeMessage(reader, message))
      {
        Log_(LogSeverity::warn, "Drop packet from pending client with IP " + peer +
                                    " (reason : decode packet failed, channel : NETWORK_CHANNEL_DEDICATED_INIT_CONN)");
        *outResult = OperationResult::Failed;
        return;
      }
      const Network::TKovNetId userId(message.UserId);
      if (!IsClientUserId_(userId))
      {
        *outResult = OperationResult::IncorrectIdentification;
        return;
      }
      if (!AllowPendingClientWithGameVersion(message.UserGameVersion))
      {
        *outResult = OperationResult::IncorrectVersion;
        return;
      }
      const estring* needPassword = GetPropertyValue(estring(DedicatedVarNeedPassword));
      if (needPassword != nullptr && *needPassword != "0")
      {
        const estring* password = GetPropertyValue(estring(DedicatedVarPassword));
        if (password == nullptr || *password != message.Password)
        {
          *outResult = message.Password.size() == 0 ? OperationResult::DedicatedServerNeedPassword : OperationResult::DedicatedServerInvalidPassword;
          return;
        }
      }
      // One login per identity at a time: a second one could otherwise take the
      // verdict meant for the first and join under its name.
      if (FUserLoginHandler->GetUser_IFP(userId) != nullptr)
      {
        Log_(LogSeverity::warn, "Client " + userId.ConvertToString() + " with IP " + peer + " is already logging in -> Disconnected");
        *outResult = OperationResult::AlreadyInSession;
        return;
      }
      parPendingUser->FUserId = userId;
      parPendingUser->FClientType = message.ClientType;
      parPendingUser->FState = TUserLoginState::WaitingMmsValidation;
      parPendingUser->FGameVersion = message.UserGameVersion;
      parPendingUser->FMustBeWaitedHost = message.MustBeWaitedHost;

      MMS::TDedicatedMmsRequestValidatePlayer request;
      request.UserId = message.UserId;
      static_assert(sizeof(request.Ticket) == sizeof(message.UserTicket), "the ticket is passed on whole");
      std::memcpy(request.Ticket, message.UserTicket, sizeof(request.Ticket));
      if (!FServices.SendValidatePlayerToMms || !FServices.SendValidatePlayerToMms(request))
      {
        Log_(LogSeverity::warn, "Failed to send validation packet to pending client " + Format("%1", message.UserId) + " with IP " + peer +
                                    " -> Disconnected");
        *outResult = OperationResult::Failed;
      }
    }

    bool TDedicatedSession::AllowPendingClientWithGameVersion(const estring& parVersion) const
    {
      if (parVersion.size() == 0)
        return false;
      const estring* version = GetPropertyValue(estring(DedicatedVarVersion));
      if (version == nullptr)
        return false;
      if (FServices.AllowAllGameVersion && *version == "0")
        return true;
      return *version == parVersion;
    }

    bool TDedicatedSession::CanAcceptNewPlayer() const
    {
      if (FUserInSession.size() < FNbIAs)
        return false;
      return FUserInSession.size() - FNbIAs < FNbMaxPlayers;
    }

    // ----------------------------------------------------------------- rejection

    void TDedicatedSession::OnConnectionWithPendingUserFailed(TUserWaitingForLogin* parPendingUser, uint32_t parReason)
    {
      const char* name = parReason > 31 ? "Unspecified" : OperationResult::ToString(parReason);
      Log_(LogSeverity::info, "Rejecting pending client with IP " + parPendingUser->GetPeerText() + " (reason : " + name + ")");
      FUserLoginHandler->RemoveUser_IFN(parPendingUser);
      // A statistics read still running would otherwise deliver to a login that is over.
      parPendingUser->FState = TUserLoginState::Disconnecting;
      Network::TBufferEventSocket* socket = parPendingUser->GetSocket();
      if (socket == nullptr || socket->IsClosed())
      {
        parPendingUser->Kill();
        delete parPendingUser;
        return;
      }
      TDedicatedSystemMessage message{TDedicatedToClientCommand::Disconnect, parReason};
      if (FServices.PacketHelperForUsers == nullptr ||
          !FServices.PacketHelperForUsers->EncodeAndSendMessageTo(socket, Network::NETWORK_CHANNEL_DEDICATED_DISCONNECT, message))
        Log_(LogSeverity::info,
             "TOperationKillConnectionWithUser::OnOperationLaunched() -> Failed to send packet to user " + parPendingUser->FUserId.ConvertToString());
      parPendingUser->StopStatisticsRead();
      parPendingUser->FLink.LeaveRateLimitingGroup();
      FUserLoginHandler->AddRejectedUser(parPendingUser);
    }

    void TDedicatedSession::RemovePendingClient(TUserWaitingForLogin* parPendingUser) { FUserLoginHandler->RemoveUser_IFN(parPendingUser); }

    void TDedicatedSession::DropAllPendingLogins_(uint32_t parReason)
    {
      // Each is closed at once: its statistics read ends before the database
      // goes with the link, and the main loop may not run its sockets again
      // until a new link is made.
      FUserLoginHandler->ForEachPendingUser([parReason](TUserWaitingForLogin* parPendingUser) {
        Log_(LogSeverity::info, "Rejecting pending client with IP " + parPendingUser->GetPeerText() + " (reason : " +
                                    OperationResult::ToString(parReason) + ")");
      });
      FUserLoginHandler->ClearAllConnectingUsers();
    }

    // ----------------------------------------------------------------- verdict and statistics

    void TDedicatedSession::OnValidatePlayerPacketReceivedFromMms(const MMS::TDedicatedMmsConfirmValidatePlayer& parVerdict)
    {
      const Network::TKovNetId userId(parVerdict.UserId);
      TUserWaitingForLogin* pending = FUserLoginHandler->GetUser_IFP(userId);
      // Only a login waiting for its verdict takes one: a second verdict must
      // not start a second statistics read.
      if (pending == nullptr || pending->FState != TUserLoginState::WaitingMmsValidation)
        return;
      const estring head = "Validation for client " + userId.ConvertToString() + " with IP " + pending->GetPeerText() + " failed (reason : ";
      switch (parVerdict.Result)
      {
        case MMS::TDedicatedMmsValidatePlayerConnectionResult::Success:
          pending->FState = TUserLoginState::WaitingClientStats;
          RequestStatsForPendingClient_(pending);
          return;
        case MMS::TDedicatedMmsValidatePlayerConnectionResult::InvalidTicket:
          Log_(LogSeverity::info, head + "invalid ticket) -> Disconnected");
          OnConnectionWithPendingUserFailed(pending, OperationResult::InvalidTicket);
          return;
        case MMS::TDedicatedMmsValidatePlayerConnectionResult::UserNotConnected:
          Log_(LogSeverity::info, head + "client is not connected to match making server) -> Disconnected");
          OnConnectionWithPendingUserFailed(pending, OperationResult::ConnectionLost);
          return;
        default:
          Log_(LogSeverity::error, head + "match making server sent invalid reason) -> Disconnected");
          OnConnectionWithPendingUserFailed(pending, OperationResult::Failed);
          return;
      }
    }

    void TDedicatedSession::RequestStatsForPendingClient_(TUserWaitingForLogin* parPendingUser)
    {
      Network::TDatabaseAccesser* accesser = FServices.GetDatabaseAccesser ? FServices.GetDatabaseAccesser() : nullptr;
      if (accesser == nullptr || FServices.OperationManager == nullptr)
      {
        // Statistics are off (no usable database address): the login cannot be completed.
        Log_(LogSeverity::warn, "Failed to get stats for pending client " + parPendingUser->FUserId.ConvertToString());
        OnConnectionWithPendingUserFailed(parPendingUser, OperationResult::Failed);
        return;
      }
      const uint64_t key = parPendingUser->FUserId.ConvertToU64();
      auto* operation = new Network::TOperationOnDatabase(FServices.OperationManager, accesser, parPendingUser, LOGIN_STATS_TIME_OUT_MS_);
      operation->AddRequest(new Network::TDbRequestGetStatistics(estring(), 0, key, Network::TDbStatisticsCategory::UserStat));
      operation->AddRequest(new Network::TDbRequestGetStatistics(estring(), FGameId, key, Network::TDbStatisticsCategory::UserStat));
      // Stored before the launch: the requests then run asynchronously.
      parPendingUser->SetCurrentOperationOnDbAndRequest(operation);
      operation->RequestLaunchOperation();
    }

    void TDedicatedSession::OnStatsReceivedForPendingClient(TUserWaitingForLogin* parPendingUser, bool parFailed, const TUserStatistics& parStats)
    {
      OperationResult::Type reason = OperationResult::Failed;
      if (parFailed)
      {
        Log_(LogSeverity::warn, "Failed to get stats for pending client " + parPendingUser->FUserId.ConvertToString());
        OnConnectionWithPendingUserFailed(parPendingUser, OperationResult::Failed);
        return;
      }
      bool linked = false;
      if (parPendingUser->FClientType == TClientType::Player)
        linked = LinkPlayerInSessionIFP(parPendingUser, parStats, &reason);
      else if (parPendingUser->FClientType == TClientType::Obs)
        linked = LinkObsInSessionIFP(parPendingUser, parStats, &reason);
      if (!linked)
      {
        OnConnectionWithPendingUserFailed(parPendingUser, reason);
        return;
      }
      FUserLoginHandler->RemoveUser_IFN(parPendingUser);
      parPendingUser->ReleaseSocket();
      parPendingUser->Kill();
      delete parPendingUser;
    }

    // ----------------------------------------------------------------- admission checks

    bool TDedicatedSession::LinkPlayerInSessionIFP(TUserWaitingForLogin* parPendingUser, const TUserStatistics& parStats,
                                                   OperationResult::Type* outReason)
    {
      const Network::TKovNetId id = parPendingUser->FUserId;
      if (!IsClientUserId_(id))
      {
        *outReason = OperationResult::ConnectionLost;
        return false;
      }
      if (FUserInSession.size() < FNbIAs || FUserInSession.size() - FNbIAs >= FNbMaxPlayers)
      {
        *outReason = OperationResult::Full;
        return false;
      }
      if (IsClientBanned(id))
      {
        *outReason = OperationResult::BannedFromDedicatedServer;
        return false;
      }
      if (!AllowPendingClientWithGameVersion(parPendingUser->FGameVersion))
      {
        *outReason = OperationResult::IncorrectVersion;
        return false;
      }
      if (GetDedicatedClient(id) != nullptr)
      {
        *outReason = OperationResult::AlreadyInSession;
        return false;
      }
      if (FServices.IsMmsSlave)
      {
        if (!FAcceptNewClientInSlaveMode || (FWaitedClientId.IsValid() && FWaitedClientId != id))
        {
          *outReason = OperationResult::NotAvailable;
          return false;
        }
        if (parPendingUser->FMustBeWaitedHost)
          for (TDedicatedUser* user : FUserInSession)
            if (!user->IsInWaitQueue())
            {
              *outReason = OperationResult::Refused;
              return false;
            }
      }
      const bool inInitialState = FSessionStateEngine == nullptr || IsInitialState(GetCurrentStateType());
      if (inInitialState)
      {
        if (FSessionStateEngine != nullptr && FSessionStateEngine->GetCurrentStateTimeRemainingInSec() <= NbSecMinInInitialStateNeededToPlay)
        {
          *outReason = OperationResult::NotAvailable;
          return false;
        }
      }
      else if (FServices.IsMmsSlave)
      {
        *outReason = OperationResult::CannotJoinWhilePlaying;
        return false;
      }

      if (FServices.IsMmsSlave && FServices.IsConnectedToMms && FWaitedClientId.IsValid() && FSessionProperties != nullptr)
        FSessionProperties->StartServerInfoReporting();
      FWaitedClientId = Network::TKovNetId();
      Network::TBufferEventSocket* socket = parPendingUser->GetSocket();
      if (LinkAdmittedPlayer(socket, parPendingUser->FLink.GetPeer(), id, parPendingUser->FGameVersion, parStats) == nullptr)
      {
        *outReason = OperationResult::ConnectionLost;
        return false;
      }
      return true;
    }

    bool TDedicatedSession::LinkObsInSessionIFP(TUserWaitingForLogin* parPendingUser, const TUserStatistics&, OperationResult::Type* outReason)
    {
      if (GetPropertyValueAsU32(estring(DedicatedVarAllowObservers)) == 0)
      {
        *outReason = OperationResult::NotAvailable;
        return false;
      }
      if (!IsClientUserId_(parPendingUser->FUserId))
      {
        *outReason = OperationResult::ConnectionLost;
        return false;
      }
      // Bans keep spectators out as they keep players out.
      if (IsClientBanned(parPendingUser->FUserId))
      {
        *outReason = OperationResult::BannedFromDedicatedServer;
        return false;
      }
      if (!AllowPendingClientWithGameVersion(parPendingUser->FGameVersion))
      {
        *outReason = OperationResult::IncorrectVersion;
        return false;
      }
      // The recording, the spectator already there and the cap are checked where spectators live.
      uint32_t reason = OperationResult::NotAvailable;
      if (!LinkSpectator(parPendingUser->GetSocket(), parPendingUser->FLink.GetPeer(), parPendingUser->FUserId, &reason))
      {
        *outReason = static_cast<OperationResult::Type>(reason);
        return false;
      }
      return true;
    }
  }
}
