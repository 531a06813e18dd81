// The logins of client connections that are not yet users of the session, and
// the checks that admit them. Each pending login waits for its init message
// (checked at once: the identity, the version, the password, one login per
// identity; a stopping server refuses it there, NotAvailable, before anything
// else is asked), then for the match-making server's verdict on its ticket, then for
// its statistics; it is then linked into the session as a player or a spectator
// once the admission checks pass, or rejected: told why on the disconnect
// channel and closed once its client has closed, or a second has passed, by its
// connection-closing operation (at once when too many are closing already).
// It keeps at most 1000 pending logins (fewer when descriptors are short), and
// at most 16 from one address (a closing that keeps a pending place counts
// against its address), so that one address cannot keep everyone else out,
// and times them out; when the list is full, a connection that has not
// sent its init message yields its place to a newcomer. It reaches the session
// only through IAdmissionSession.
#pragma once
#include <sys/socket.h>

#include <cstdint>

#include "DedicatedServer/Headers/ClientLink.h"
#include "DedicatedServer/Headers/OperationKillConnectionWithUser.h"
#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/PerformanceContainers.h"
#include "KovCore/Headers/Timers.h"
#include "KovNetworkBase/Headers/KovNetId.h"
#include "MatchMakingCommon/Headers/OperationResult.h"
#include "ServerTools/Headers/DatabaseAccesser.h"
#include "ServerTools/Headers/LogLimiter.h"

namespace Kovan
{
  namespace Network
  {
    class TBufferEventSocket;
    class TNetworkOperationManager;
    class TPacketHelperBase;
    class TRateLimitingGroup;
  }
  namespace MMS
  {
    struct TDedicatedMmsConfirmValidatePlayer;
    struct TDedicatedMmsRequestValidatePlayer;
  }

  namespace Dedicated
  {
    class TAdmission;

    // Statistics of a user: game id -> statistic name -> value text.
    using TUserStatistics = TFastHashMap<uint32_t, TFastHashMap<estring, estring>>;

    // What admission asks of the session.
    class IAdmissionSession
    {
    public:
      // The helper client frames are read and sent with, and the group client
      // connections are rate-limited in (either may be null).
      virtual Network::TPacketHelperBase* GetClientFrameHelper() const = 0;
      virtual Network::TRateLimitingGroup* GetClientRateLimitingGroup() const = 0;
      // Sends a ticket to the match-making server; false when it could not be sent.
      virtual bool SendTicketToMms(const MMS::TDedicatedMmsRequestValidatePlayer& parRequest) = 0;
      // The manager of the logins' statistics reads and of the closing of
      // rejected logins (null: neither can run, and a rejected login is closed at once).
      virtual Network::TNetworkOperationManager* GetOperationManager() const = 0;
      // Where the statistics are read (null when they are off), and for which game.
      virtual Network::TDatabaseAccesser* GetStatisticsDatabase() const = 0;
      virtual uint32_t GetStatisticsGameId() const = 0;
      // Whether any client version is accepted while the session's version is "0".
      virtual bool AcceptsAnyGameVersion() const = 0;
      // A session property's value; null when there is no such property.
      virtual const estring* GetAdmissionProperty(const estring& parName) const = 0;
      virtual bool IsBannedFromSession(const Network::TKovNetId& parUserId) = 0;
      // True once an orderly stop is asked: nobody is admitted any more.
      virtual bool IsStopping() const = 0;
      // The session's own checks of a player, in the order admission asks them:
      // a free seat, then (after the ban and the version) the identity not
      // already playing, then what slave mode and the current state allow
      // (Success or the reason).
      virtual bool HasFreePlayerSeat() const = 0;
      virtual bool HasPlayer(const Network::TKovNetId& parUserId) const = 0;
      virtual MMS::OperationResult::Type CheckPlayerMayJoinNow(const Network::TKovNetId& parUserId, bool parMustBeWaitedHost) const = 0;
      // Links an admitted player (the socket is the session's when true) or
      // spectator (false with the reason otherwise, the socket staying with the caller).
      virtual bool LinkAdmittedPlayerFromLogin(Network::TBufferEventSocket* parSocket, const sockaddr_storage& parPeer,
                                               const Network::TKovNetId& parUserId, const estring& parGameVersion,
                                               const TUserStatistics& parStats) = 0;
      virtual bool LinkAdmittedSpectator(Network::TBufferEventSocket* parSocket, const sockaddr_storage& parPeer,
                                         const Network::TKovNetId& parUserId, uint32_t* outReason) = 0;

    protected:
      ~IAdmissionSession() = default;
    };

    // The lines about pending logins, which strangers cause at will: each kind,
    // and the rejection for each reason, is written at most once a second
    // (ServerTools::TLogLimiter).
    enum class TPendingLogKind : size_t
    {
      ConnectionFailed,
      ReceiveFailed,
      TimedOut,
      PacketDropped,
      SecondInitMessage,
      AlreadyLoggingIn,
      ValidationNotSent,
      ValidationFailed,
      StatsReadFailed,
      Rejected,  // the last: one kind per reason from here
    };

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

    class TUserWaitingForLogin final : public Network::IRequestDatabaseListener, public IClientLinkOwner, public IConnectionToKill
    {
    public:
      // Takes ownership of the socket.
      TUserWaitingForLogin(TAdmission* parAdmission, Network::TBufferEventSocket* parSocket, const sockaddr_storage& parPeer);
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

      // One frame is read at a time and checked; a framing failure or a link
      // error rejects the login. A rejected login's socket is its closing operation's.
      bool OnClientFrame(TClientLink& parLink, const uint8_t* parFrame, uint16_t parSize) override;
      void OnClientFramingFailed(TClientLink& parLink) override;
      void OnClientLinkError(TClientLink& parLink, short parWhat) override;

      // The peer address as log lines print it.
      estring GetPeerText() const { return FLink.GetPeerText(); }
      // The peer address without its port: what the per-address cap counts.
      const estring& GetPeerAddress() const noexcept { return FPeerAddress; }

      // IConnectionToKill: what the closing operation of a rejected login reads, and its end.
      Network::TBufferEventSocket* GetSocketToKill() const override { return FLink.GetSocket(); }
      estring GetIdTextToKill() const override { return FUserId.ConvertToString(); }
      void EndKilledConnection() override;

      TUserLoginState::Type FState = TUserLoginState::Connecting;
      uint8_t FClientType = 0;
      Network::TKovNetId FUserId;
      estring FGameVersion;
      TClientLink FLink;
      THighPerformanceCounter FStartDate;
      Network::TOperationOnDatabase* FCurrentOperation = nullptr;  // not owned: the operation owns itself
      bool FFailedToReceivedStats = false;
      bool FMustBeWaitedHost = false;
      // Refused once its ticket was accepted, it keeps a pending place while
      // its client is told why (every closing place was taken).
      bool FHoldsPendingPlaceWhileClosing = false;
      TAdmission* FAdmission;

    private:
      // Kept from the accept: a full list looks it up for every pending login.
      const estring FPeerAddress;
    };

    class TAdmission
    {
    public:
      static constexpr uint32_t LoginTimeoutQueueMaxCapacity = 1000;
      // One address's most pending logins with the full list; a shorter list
      // gives it a quarter of its places (at least one), so that one address
      // never holds every place.
      static constexpr uint32_t MaxPendingLoginsPerAddress = 16;
      static constexpr uint32_t PendingLoginsPerAddressForList(uint32_t parPlaces) noexcept
      {
        const uint32_t quarter = parPlaces / 4 != 0 ? parPlaces / 4 : 1;
        return quarter < MaxPendingLoginsPerAddress ? quarter : MaxPendingLoginsPerAddress;
      }
      static constexpr uint32_t LoginTimeoutDelayInSeconds = 30;

      explicit TAdmission(IAdmissionSession& parSession);
      ~TAdmission();
      TAdmission(const TAdmission&) = delete;
      TAdmission& operator=(const TAdmission&) = delete;

      // --- the login
      // A new client connection: a pending login reading its frames, or rejected
      // at once when there is no room for it (a full list first has a login
      // yield its place, see GetLoginYieldingPlace_IFP).
      void AddNewUserPendingConnection(Network::TBufferEventSocket* parSocket, const sockaddr_storage& parPeerAddress);
      // Checks one frame of a pending login; *outResult is Success while the
      // login goes on, otherwise the rejection's reason.
      void OnInitPacketReceivedFromPendingUser(TUserWaitingForLogin* parPendingUser, const uint8_t* parFrame, uint16_t parSize,
                                               MMS::OperationResult::Type* outResult);
      // The frame checked, and the login rejected when it fails.
      void OnFrameFromPendingUser(TUserWaitingForLogin* parPendingUser, const uint8_t* parFrame, uint16_t parSize);
      void OnValidatePlayerPacketReceivedFromMms(const MMS::TDedicatedMmsConfirmValidatePlayer& parVerdict);
      void OnStatsReceivedForPendingClient(TUserWaitingForLogin* parPendingUser, bool parFailed, const TUserStatistics& parStats);
      bool AllowPendingClientWithGameVersion(const estring& parVersion) const;

      // --- the admission checks, then the link; false with the reason otherwise
      bool LinkPlayerInSessionIFP(TUserWaitingForLogin* parPendingUser, const TUserStatistics& parStats, MMS::OperationResult::Type* outReason);
      bool LinkObsInSessionIFP(TUserWaitingForLogin* parPendingUser, const TUserStatistics& parStats, MMS::OperationResult::Type* outReason);

      // --- rejection and the end of logins
      // The one rejection path: logs, forgets the login, tells the client why on
      // 199 and closes it once the client has closed or a second has passed.
      void OnConnectionWithPendingUserFailed(TUserWaitingForLogin* parPendingUser, uint32_t parReason);
      // Every pending login and rejected login is closed at once, the pending ones logged with this reason.
      void DropAllPendingLogins(uint32_t parReason);
      // Every pending login that has sent its init message is refused with this
      // reason, told why as any refused login (those still to send it are
      // refused when they do).
      void RefuseLoginsUnderWay(uint32_t parReason);
      // Kills and deletes every pending login, and kills the closing of every
      // rejected one (which deletes it).
      void ClearAllConnectingUsers();
      // Rejects every pending login older than the login time-out; writes the
      // counts of lines left out whose second is over.
      void ProcessTimeoutOnConnectingUser();

      // --- the pending set
      // False when the list is full, or holds as many logins from its address
      // as one address may have; a pointer already present stays once.
      bool AddUser_IFP(TUserWaitingForLogin* parUser);
      // Removes it from the pending set without deleting it.
      void RemoveUser_IFN(TUserWaitingForLogin* parUser);
      // On a full list, the pending login that yields its place to a newcomer:
      // of those that have not sent their init message, the oldest of the
      // address holding the most pending logins; null when every one has sent it.
      TUserWaitingForLogin* GetLoginYieldingPlace_IFP() const;
      // The first pending login, in storage order, with this user id; null if none.
      TUserWaitingForLogin* GetUser_IFP(const Network::TKovNetId& parUserId) const;
      uint32_t GetNbPendingClients() const noexcept { return static_cast<uint32_t>(FUserWaitingForLoginList.size()); }
      // Rejected logins whose client has not closed yet.
      uint32_t GetNbRejectedClients() const noexcept { return static_cast<uint32_t>(FKillConnections.GetCount()); }
      // Of those, a login refused once its ticket was accepted holds a pending
      // place, charged to its address, free again when its closing ends.
      void OnClosingHoldingPendingPlaceEnded(const estring& parAddress);

      // The places of pending logins, and of refused ones that wait for their
      // clients to close (beyond, a refused login is closed at once): fewer when
      // the process may open too few descriptors for the defaults.
      void SetPlaces(uint32_t parPendingLogins, uint32_t parClosings) noexcept;

      // A line about a pending login; parReason names a rejection's.
      void Log(TPendingLogKind parKind, const estring& parLine, uint32_t parReason = 0);
      // The clock of those lines' windows; tests move it by hand.
      void SetLogClock(THighPerformanceCounter (*parClock)()) noexcept { FLogClock = parClock != nullptr ? parClock : &GetHighPerformanceCounter; }

      // The login time-out; tests shorten it.
      void SetLoginTimeoutMs(uint32_t parMs) noexcept { FLoginTimeoutMs = parMs; }
      uint32_t GetLoginTimeoutMs() const noexcept { return FLoginTimeoutMs; }
      IAdmissionSession& GetSession() const noexcept { return FSession; }

    private:
      // Starts the two statistics reads of a login whose ticket was accepted.
      void RequestStatsForPendingClient_(TUserWaitingForLogin* parPendingUser);
      // Rejects the login that yields its place when the list is full and the
      // newcomer's address is under its cap; false when nothing was freed.
      bool FreePlaceForNewcomer_(const TUserWaitingForLogin* parNewcomer);

      IAdmissionSession& FSession;
      TFastHashSet<TUserWaitingForLogin*> FUserWaitingForLoginList;
      // Pending logins per peer address, with the closings that hold a
      // pending place (addresses with none are not kept).
      TFastHashMap<estring, uint32_t> FPendingPerAddress;
      void ReleaseAddressPlace_(const estring& parAddress);
      // The closing of the rejected logins.
      TKillConnectionOperations FKillConnections;
      uint32_t FLoginTimeoutMs = LoginTimeoutDelayInSeconds * 1000;
      uint32_t FPendingLoginPlaces = LoginTimeoutQueueMaxCapacity;
      uint32_t FClosingPlaces = UINT32_MAX;
      uint32_t FPendingLoginsPerAddress = MaxPendingLoginsPerAddress;
      uint32_t FPendingPlacesHeldByClosings = 0;
      // Pending logins and the closings that hold a pending place.
      size_t PendingPlacesTaken_() const noexcept { return FUserWaitingForLoginList.size() + FPendingPlacesHeldByClosings; }
      ServerTools::TLogLimiter FLog;
      THighPerformanceCounter (*FLogClock)() = &GetHighPerformanceCounter;
    };
  }
}
