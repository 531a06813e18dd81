/*
 * Keeps client connections that have not finished logging in. Each pending login owns a client
 * link whose frames and errors go to the session. It may also own a database operation reading the
 * user's statistics, which are handed to the session once all of them arrive. The handler admits
 * pending logins under a global and a per-address cap and times them out. Rejected logins keep
 * reading and discarding input until they close or a second time-out ends them.
 */
#include "DedicatedServer/Headers/UserLoginHandler.h"

#include "DedicatedServer/Headers/DedicatedSession.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "KovNetworkBase/Headers/Sockets.h"
#include "MatchMakingCommon/Headers/OperationResult.h"
#include "ServerTools/Headers/DbRequestStatistics.h"

namespace Kovan
{
  namespace Dedicated
  {
    // ----------------------------------------------------------------- pending login

    TUserWaitingForLogin::TUserWaitingForLogin(TDedicatedSession* parSession, Network::TBufferEventSocket* parSocket,
                                               const sockaddr_storage& parPeer)
      : FLink(*this, parSocket, parPeer), FStartDate(GetHighPerformanceCounter()), FSession(parSession)
    {
      // Without a session the link gets no frame helper and no rate limiting group.
      if (parSession != nullptr)
      {
        FLink.SetFrameHelper(parSession->GetServices().PacketHelperForUsers);
        FLink.SetRateLimitingGroup(parSession->GetServices().UserRateLimiting);
      }
    }

    TUserWaitingForLogin::~TUserWaitingForLogin() { Kill(); }

    // Kill runs again from the destructor after ClearAllConnectingUsers; the second
    // StopStatisticsRead then finds no operation.
    void TUserWaitingForLogin::Kill()
    {
      FState = TUserLoginState::Disconnecting;
      FLink.Release();
      StopStatisticsRead();
    }

    void TUserWaitingForLogin::StopStatisticsRead()
    {
      if (FCurrentOperation != nullptr)
      {
        // Terminating withdraws the requests and tells this listener nothing.
        const evector<Network::IGenericDbStruct*> requests(FCurrentOperation->GetRequests());
        // The operation pointer is cleared before termination, so any later OnAllDataReceived for
        // that operation fails the match check and is ignored.
        Network::TOperationOnDatabase* operation = FCurrentOperation;
        FCurrentOperation = nullptr;
        operation->RequestTerminate();
        for (Network::IGenericDbStruct* request : requests)
          delete request;
      }
    }

    void TUserWaitingForLogin::OnFailedToReceiveData(Network::TDatabaseError::Type, Network::TOperationOnDatabase*)
    {
      // Only flagged here; the flag reaches the session together with whatever statistics arrived.
      FFailedToReceivedStats = true;
    }

    void TUserWaitingForLogin::OnAllDataReceived(Network::TOperationOnDatabase* parOperation)
    {
      // Ignored after Kill, or for an operation that is no longer the current one.
      if (FState == TUserLoginState::Disconnecting || parOperation != FCurrentOperation)
        return;
      const evector<Network::IGenericDbStruct*> requests(parOperation->GetRequests());
      FCurrentOperation = nullptr;
      TUserStatistics stats;
      for (Network::IGenericDbStruct* request : requests)
      {
        // Every request of the operation is read as a statistics request keyed by game id; a
        // repeated id keeps the last one.
        Network::TDbRequestGetStatistics* read = static_cast<Network::TDbRequestGetStatistics*>(request);
        stats[read->GetGameId()] = std::move(read->GetStats());
      }
      // This may delete the pending login: nothing of it is touched afterwards.
      FSession->OnStatsReceivedForPendingClient(this, FFailedToReceivedStats, stats);
      // Deleted through the local copy, since this object may no longer exist.
      for (Network::IGenericDbStruct* request : requests)
        delete request;
    }

    // ----------------------------------------------------------------- handler

    TUserLoginHandler::~TUserLoginHandler() { ClearAllConnectingUsers(); }

    bool TUserLoginHandler::AddUser_IFP(TUserWaitingForLogin* parUser)
    {
      // Adding the same login twice succeeds without counting it again.
      if (FUserWaitingForLoginList.Contains(parUser))
        return true;
      if (FUserWaitingForLoginList.size() >= LoginTimeoutQueueMaxCapacity)
        return false;
      uint32_t& fromAddress = FPendingPerAddress[parUser->GetPeerAddress()];
      if (fromAddress >= MaxPendingLoginsPerAddress)
        return false;
      // The per-address count rises only once both caps allow it; e.g. with
      // MaxPendingLoginsPerAddress at 4 and 4 logins pending from one address, a fifth is refused.
      ++fromAddress;
      FUserWaitingForLoginList.insert(parUser);
      return true;
    }

    void TUserLoginHandler::RemoveUser_IFN(TUserWaitingForLogin* parUser)
    {
      if (!FUserWaitingForLoginList.Erase_ReturnWasInContainer(parUser))
        return;
      const estring address = parUser->GetPeerAddress();
      uint32_t* fromAddress = FPendingPerAddress.GetIFP(address);
      // The address entry is erased when its count reaches 0, so the map holds only addresses that
      // still have pending logins.
      if (fromAddress != nullptr && --*fromAddress == 0)
        FPendingPerAddress.erase(address);
    }

    TUserWaitingForLogin* TUserLoginHandler::GetUser_IFP(const Network::TKovNetId& parUserId) const
    {
      for (TUserWaitingForLogin* pending : FUserWaitingForLoginList)
        if (pending->FUserId == parUserId)
          return pending;
      return nullptr;
    }

    void TUserLoginHandler::ClearAllConnectingUsers()
    {
      // Copies first: killing may reach back into the handler.
      evector<TUserWaitingForLogin*> all;
      for (TUserWaitingForLogin* pending : FUserWaitingForLoginList)
        all.push_back(pending);
      FUserWaitingForLoginList.clear();
      // Both containers are emptied before any Kill, so nothing reached from Kill finds the logins
      // still listed.
      FPendingPerAddress.clear();
      for (TUserWaitingForLogin* pending : FRejectedList)
        all.push_back(pending);
      FRejectedList.clear();
      for (TUserWaitingForLogin* pending : all)
      {
        pending->Kill();
        delete pending;
      }
    }

    void TUserLoginHandler::ProcessTimeoutOnConnectingUser(TDedicatedSession* parSession)
    {
      const THighPerformanceCounter now = GetHighPerformanceCounter();
      // Every pending login is looked at, not only the front ones: a late one
      // behind a recent one must not live on.
      evector<TUserWaitingForLogin*> expired;
      // Expired logins are gathered first and passed to the session after the walk, since the
      // session may remove them from this list.
      for (TUserWaitingForLogin* pending : FUserWaitingForLoginList)
        if (GetHighPerformanceDeltaTimeInMilliSec(pending->FStartDate, now) > double(FLoginTimeoutMs))
          expired.push_back(pending);
      for (TUserWaitingForLogin* pending : expired)
      {
        Network::NetworkLog(Network::LogSeverity::info,
                            ("Client with IP " + pending->GetPeerText() + " has taken too much time to login. Disconnecting.").c_str());
        // The session handles the failure with a TimeOut reason; the login is not deleted here.
        parSession->OnConnectionWithPendingUserFailed(pending, MMS::OperationResult::TimeOut);
      }

      size_t index = 0;
      // The index advances only when nothing was erased, because erasing shifts the next entry
      // into its place.
      while (index < FRejectedList.size())
      {
        TUserWaitingForLogin* pending = FRejectedList[index];
        if (GetHighPerformanceDeltaTimeInMilliSec(pending->FRejectDate, now) > double(TimeOutKillingUserConnectionMs))
        {
          FRejectedList.erase(index);
          pending->Kill();
          delete pending;
        }
        else
          ++index;
      }
    }

    void TUserLoginHandler::AddRejectedUser(TUserWaitingForLogin* parUser)
    {
      parUser->FState = TUserLoginState::Disconnecting;
      // From here the login has TimeOutKillingUserConnectionMs before
      // ProcessTimeoutOnConnectingUser kills it.
      parUser->FRejectDate = GetHighPerformanceCounter();
      // Its input is read and thrown away, so a client that keeps sending fills
      // no buffer, and its closing is still noticed.
      parUser->FLink.DiscardInput();
      FRejectedList.push_back(parUser);
    }

    void TUserLoginHandler::OnRejectedUserClosed(TUserWaitingForLogin* parUser)
    {
      // A login that is not in the rejected list is left alone.
      for (size_t i = 0; i < FRejectedList.size(); ++i)
        if (FRejectedList[i] == parUser)
        {
          FRejectedList.erase(i);
          parUser->Kill();
          delete parUser;
          return;
        }
    }

    // ----------------------------------------------------------------- link

    bool TUserWaitingForLogin::OnClientFrame(TClientLink&, const uint8_t* parFrame, uint16_t parSize)
    {
      FSession->OnFrameFromPendingUser(this, parFrame, parSize);
      // At most one frame per read: the login may be over.
      return false;
    }

    void TUserWaitingForLogin::OnClientFramingFailed(TClientLink&)
    {
      Network::NetworkLog(Network::LogSeverity::info,
                          ("Failed to receive a packet from pending client with IP " + GetPeerText() + " -> Disconnected").c_str());
      // A broken frame ends the login as a lost connection.
      FSession->OnConnectionWithPendingUserFailed(this, MMS::OperationResult::ConnectionLost);
    }

    void TUserWaitingForLogin::OnClientLinkError(TClientLink& parLink, short parWhat)
    {
      // A rejected login's client closed (or failed): it is ended.
      if (parLink.IsDiscarding())
      {
        FSession->GetLoginHandler().OnRejectedUserClosed(this);
        return;
      }
      Network::NetworkLog(Network::LogSeverity::info,
                          ("Pending client connection failed -> " + parLink.DescribeError(parWhat) + " (IP : " + GetPeerText() + ")").c_str());
      FSession->OnConnectionWithPendingUserFailed(this, MMS::OperationResult::ConnectionLost);
    }
  }
}
