// Client connections that are not yet users of the session: each pending login
// waits for its init message, then for the match-making server's verdict on its
// ticket, then for its statistics, and is then linked into the session or
// rejected. The handler keeps them (at most 1000, and at most 16 from one
// address, so that one address cannot keep everyone else out), times them out, and holds
// the rejected ones until their client has been told why and has closed, or a
// short while has passed.
#pragma once
#include <sys/socket.h>

#include <cstdint>

#include "DedicatedServer/Headers/ClientLink.h"
#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/PerformanceContainers.h"
#include "KovCore/Headers/Timers.h"
#include "KovNetworkBase/Headers/KovNetId.h"
#include "ServerTools/Headers/DatabaseAccesser.h"

namespace Kovan
{
  namespace Network
  {
    class TBufferEventSocket;
    class TRateLimitingGroup;
  }

  namespace Dedicated
  {
    class TDedicatedSession;

    namespace TUserLoginState
    {
      enum Type : uint32_t
      {
        Connecting = 0,            // waiting for the init message
        WaitingMmsValidation = 1,  // the ticket is with the match-making server
        WaitingClientStats = 2,    // the statistics are being read
        Disconnecting = 3,         // being killed or rejected; late results are ignored
      };
    }

    class TUserWaitingForLogin final : public Network::IRequestDatabaseListener, public IClientLinkOwner
    {
    public:
      // Takes ownership of the socket.
      TUserWaitingForLogin(TDedicatedSession* parSession, Network::TBufferEventSocket* parSocket, const sockaddr_storage& parPeer);
      ~TUserWaitingForLogin();
      TUserWaitingForLogin(const TUserWaitingForLogin&) = delete;
      TUserWaitingForLogin& operator=(const TUserWaitingForLogin&) = delete;

      // The user now owns the socket.
      void ReleaseSocket() noexcept { FLink.TakeSocket(); }
      Network::TBufferEventSocket* GetSocket() const noexcept { return FLink.GetSocket(); }
      void SetCurrentOperationOnDbAndRequest(Network::TOperationOnDatabase* parOperation) noexcept { FCurrentOperation = parOperation; }
      // Marks it Disconnecting, closes the socket it still holds and ends its
      // statistics read without any result reaching it.
      void Kill();
      // Ends the statistics read, if any, without any result reaching the login.
      void StopStatisticsRead();

      void OnFailedToReceiveData(Network::TDatabaseError::Type parError, Network::TOperationOnDatabase* parOperation) override;
      void OnAllDataReceived(Network::TOperationOnDatabase* parOperation) override;

      // One frame is read at a time and checked by the session; a framing failure
      // or a link error rejects the login, and ends a rejected one.
      bool OnClientFrame(TClientLink& parLink, const uint8_t* parFrame, uint16_t parSize) override;
      void OnClientFramingFailed(TClientLink& parLink) override;
      void OnClientLinkError(TClientLink& parLink, short parWhat) override;

      // The peer address as log lines print it.
      estring GetPeerText() const { return FLink.GetPeerText(); }
      // The peer address without its port: what the per-address cap counts.
      estring GetPeerAddress() const { return FLink.GetPeerAddress(); }

      TUserLoginState::Type FState = TUserLoginState::Connecting;
      uint8_t FClientType = 0;
      Network::TKovNetId FUserId;
      estring FGameVersion;
      TClientLink FLink;
      THighPerformanceCounter FStartDate;
      Network::TOperationOnDatabase* FCurrentOperation = nullptr;  // not owned: the operation owns itself
      bool FFailedToReceivedStats = false;
      bool FMustBeWaitedHost = false;
      TDedicatedSession* FSession;
      // When it was rejected: it is closed a bounded time after, whatever the client does.
      THighPerformanceCounter FRejectDate;
    };

    class TUserLoginHandler
    {
    public:
      static constexpr uint32_t LoginTimeoutQueueMaxCapacity = 1000;
      static constexpr uint32_t MaxPendingLoginsPerAddress = 16;
      static constexpr uint32_t LoginTimeoutDelayInSeconds = 30;
      // How long a rejected login's client has to read its reason and close.
      static constexpr uint32_t TimeOutKillingUserConnectionMs = 1000;

      TUserLoginHandler() = default;
      ~TUserLoginHandler();
      TUserLoginHandler(const TUserLoginHandler&) = delete;
      TUserLoginHandler& operator=(const TUserLoginHandler&) = delete;

      // False when the list is full, or holds as many logins from its address
      // as one address may have; a pointer already present stays once.
      bool AddUser_IFP(TUserWaitingForLogin* parUser);
      // Removes it from the pending set without deleting it.
      void RemoveUser_IFN(TUserWaitingForLogin* parUser);
      // The first pending login, in storage order, with this user id; null if none.
      TUserWaitingForLogin* GetUser_IFP(const Network::TKovNetId& parUserId) const;
      template <class F>
      void ForEachPendingUser(F parFunction) const
      {
        for (TUserWaitingForLogin* pending : FUserWaitingForLoginList)
          parFunction(pending);
      }
      // Kills and deletes every pending login and every rejected one.
      void ClearAllConnectingUsers();
      // Rejects (through the session) every pending login older than the login
      // time-out, and closes every rejected login whose grace time is over.
      void ProcessTimeoutOnConnectingUser(TDedicatedSession* parSession);
      uint32_t GetNbPendingClients() const noexcept { return static_cast<uint32_t>(FUserWaitingForLoginList.size()); }

      // A rejected login waits here for its client to close; it is stopped being read.
      void AddRejectedUser(TUserWaitingForLogin* parUser);
      // Its client closed (or failed): kill and delete it.
      void OnRejectedUserClosed(TUserWaitingForLogin* parUser);
      uint32_t GetNbRejectedClients() const noexcept { return static_cast<uint32_t>(FRejectedList.size()); }

      // The login time-out; tests shorten it.
      void SetLoginTimeoutMs(uint32_t parMs) noexcept { FLoginTimeoutMs = parMs; }
      uint32_t GetLoginTimeoutMs() const noexcept { return FLoginTimeoutMs; }

    private:
      TFastHashSet<TUserWaitingForLogin*> FUserWaitingForLoginList;
      // Pending logins per peer address (addresses with none are not kept).
      TFastHashMap<estring, uint32_t> FPendingPerAddress;
      evector<TUserWaitingForLogin*> FRejectedList;
      uint32_t FLoginTimeoutMs = LoginTimeoutDelayInSeconds * 1000;
    };
  }
}
