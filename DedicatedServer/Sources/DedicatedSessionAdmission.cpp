// The session's side of admission: what the logins ask of it (its seats, its
// players, slave mode and the current state, the link of an admitted client),
// and its entry points, which hand over to the admission component.
#include "DedicatedServer/Headers/DedicatedSession.h"
#include "DedicatedServer/Headers/DedicatedSessionProperties.h"
#include "DedicatedServer/Headers/DedicatedSessionStateEngine.h"

namespace Kovan
{
  namespace Dedicated
  {
    namespace OperationResult = MMS::OperationResult;

    // ----------------------------------------------------------------- entry points

    void TDedicatedSession::AddNewUserPendingConnection(Network::TBufferEventSocket* parSocket, const sockaddr_storage& parPeerAddress)
    {
      // The admission component owns the pending connection from here and runs its login.
      FAdmission.AddNewUserPendingConnection(parSocket, parPeerAddress);
    }

    void TDedicatedSession::OnValidatePlayerPacketReceivedFromMms(const MMS::TDedicatedMmsConfirmValidatePlayer& parVerdict)
    {
      FAdmission.OnValidatePlayerPacketReceivedFromMms(parVerdict);
    }

    // ----------------------------------------------------------------- what admission asks

    Network::TPacketHelperBase* TDedicatedSession::GetClientFrameHelper() const { return FServices.PacketHelperForUsers; }

    Network::TRateLimitingGroup* TDedicatedSession::GetClientRateLimitingGroup() const { return FServices.UserRateLimiting; }

    bool TDedicatedSession::SendTicketToMms(const MMS::TDedicatedMmsRequestValidatePlayer& parRequest)
    {
      // False when no sender function is set, as when Init found no main server task.
      return FServices.SendValidatePlayerToMms && FServices.SendValidatePlayerToMms(parRequest);
    }

    Network::TNetworkOperationManager* TDedicatedSession::GetOperationManager() const { return FServices.OperationManager; }

    Network::TDatabaseAccesser* TDedicatedSession::GetStatisticsDatabase() const
    {
      return FServices.GetDatabaseAccesser ? FServices.GetDatabaseAccesser() : nullptr;
    }

    uint32_t TDedicatedSession::GetStatisticsGameId() const { return FGameId; }

    bool TDedicatedSession::AcceptsAnyGameVersion() const { return FServices.AllowAllGameVersion; }

    const estring* TDedicatedSession::GetAdmissionProperty(const estring& parName) const { return GetPropertyValue(parName); }

    bool TDedicatedSession::IsBannedFromSession(const Network::TKovNetId& parUserId) { return IsClientBanned(parUserId); }

    bool TDedicatedSession::HasFreePlayerSeat() const { return CanAcceptNewPlayer(); }

    void TDedicatedSession::SetDescriptorPlaces(const TDescriptorBudget& parBudget)
    {
      // The descriptor budget is split: pending logins and closings go to admission, player places
      // to the seats.
      FAdmission.SetPlaces(parBudget.PendingLogins, parBudget.Closings);
      // A newcomer past these is refused as when the session or the spectators are full.
      FSeats.SetHumanPlaces(parBudget.Players);
      // The spectator limit is only ever lowered here. A budget above the current maximum leaves
      // it as it is.
      if (parBudget.Spectators < FSpectatorStreams.GetMaxSpectators())
        FSpectatorStreams.SetMaxSpectators(parBudget.Spectators);
    }

    bool TDedicatedSession::HasPlayer(const Network::TKovNetId& parUserId) const { return GetDedicatedClient(parUserId) != nullptr; }

    OperationResult::Type TDedicatedSession::CheckPlayerMayJoinNow(const Network::TKovNetId& parUserId, bool parMustBeWaitedHost) const
    {
      // The server is stopping once the game under way, if any, has ended.
      if (FStopping)
        return OperationResult::NotAvailable;
      if (FServices.IsMmsSlave)
      {
        // A slave session refuses everyone until it accepts new clients. While a particular client
        // is awaited, any other id is refused.
        if (!FAcceptNewClientInSlaveMode || (FWaitedClientId.IsValid() && FWaitedClientId != parUserId))
          return OperationResult::NotAvailable;
        // A login that must be the awaited host is refused once any listed user is out of the wait
        // queue.
        if (parMustBeWaitedHost)
          for (TDedicatedUser* user : FUserInSession)
            if (!user->IsInWaitQueue())
              return OperationResult::Refused;
      }
      const bool inInitialState = FSessionStateEngine == nullptr || IsInitialState(GetCurrentStateType());
      // In the initial state, a remaining time at or below NbSecMinInInitialStateNeededToPlay
      // refuses the join. For example, with a minimum of 10 and 10 seconds left, NotAvailable is
      // returned. During a game only slave sessions refuse; elsewhere LinkAdmittedPlayer puts the
      // user in the wait queue.
      if (inInitialState)
      {
        if (FSessionStateEngine != nullptr && FSessionStateEngine->GetCurrentStateTimeRemainingInSec() <= NbSecMinInInitialStateNeededToPlay)
          return OperationResult::NotAvailable;
      }
      else if (FServices.IsMmsSlave)
        return OperationResult::CannotJoinWhilePlaying;
      return OperationResult::Success;
    }

    bool TDedicatedSession::LinkAdmittedPlayerFromLogin(Network::TBufferEventSocket* parSocket, const sockaddr_storage& parPeer,
                                                        const Network::TKovNetId& parUserId, const estring& parGameVersion,
                                                        const TUserStatistics& parStats)
    {
      // The awaited client's arrival in a connected slave session starts server-info reporting,
      // which OnConnectToMmsStatusChanged holds back while no human is present.
      if (FServices.IsMmsSlave && FServices.IsConnectedToMms && FWaitedClientId.IsValid() && FSessionProperties != nullptr)
        FSessionProperties->StartServerInfoReporting();
      // The wait ends with this login, whether or not the linking below succeeds.
      FWaitedClientId = Network::TKovNetId();
      return LinkAdmittedPlayer(parSocket, parPeer, parUserId, parGameVersion, parStats) != nullptr;
    }

    bool TDedicatedSession::LinkAdmittedSpectator(Network::TBufferEventSocket* parSocket, const sockaddr_storage& parPeer,
                                                  const Network::TKovNetId& parUserId, uint32_t* outReason)
    {
      return LinkSpectator(parSocket, parPeer, parUserId, outReason);
    }
  }
}
