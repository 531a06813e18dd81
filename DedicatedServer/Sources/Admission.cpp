/*
 * Takes client connections from accept to their link into the session, or to their rejection.
 * TAdmission keeps the set of pending logins with a count per peer address and an overall cap.
 * When the set is full, a newcomer may push out an idle login from the most crowded address. Each
 * login reads its init frame, which is checked and whose ticket goes to the match-making server.
 * An accepted verdict starts a two-request statistics read, whose result links the client as a
 * player or a spectator. Every failure goes through OnConnectionWithPendingUserFailed, which
 * either ends the login at once or hands it to the closing operations so the client is told why;
 * log lines are grouped by kind through FLog.
 */
#include "DedicatedServer/Headers/Admission.h"

#include <algorithm>
#include <cstring>

#include "DedicatedMmsCommon/Headers/DedicatedMmsMessages.h"
#include "DedicatedServer/Headers/DedicatedPropertyNames.h"
#include "DedicatedServer/Headers/DedicatedVariable.h"
#include "DedicatedServerCommon/Headers/DedicatedServerMessages.h"
#include "KovCore/Headers/StringFormat.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "KovNetworkBase/Headers/PacketHelper.h"
#include "KovNetworkBase/Headers/SocketManager.h"
#include "KovNetworkBase/Headers/Sockets.h"
#include "MatchMakingCommon/Headers/OperationResult.h"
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

      // Every reason above the last named one is logged as "Unspecified", one kind of line.
      constexpr uint32_t REJECTION_UNSPECIFIED_ = 32;

      // The statistics reads of a login may wait as long as the login itself may.
      constexpr double LOGIN_STATS_TIME_OUT_MS_ = 3600000.0;
    }

    // ----------------------------------------------------------------- pending login

    TUserWaitingForLogin::TUserWaitingForLogin(TAdmission* parAdmission, Network::TBufferEventSocket* parSocket,
                                               const sockaddr_storage& parPeer)
      : FLink(*this, parSocket, parPeer), FStartDate(GetHighPerformanceCounter()), FAdmission(parAdmission),
        FPeerAddress(FLink.GetPeerAddress())
    {
      // The link uses the session's frame helper and joins the session's client rate-limiting
      // group; OnConnectionWithPendingUserFailed leaves that group before any closing starts.
      FLink.SetFrameHelper(parAdmission->GetSession().GetClientFrameHelper());
      FLink.SetRateLimitingGroup(parAdmission->GetSession().GetClientRateLimitingGroup());
    }

    // Destruction kills, so deleting a login anywhere releases whatever socket it still holds and
    // ends its statistics read.
    TUserWaitingForLogin::~TUserWaitingForLogin() { Kill(); }

    void TUserWaitingForLogin::EndKilledConnection()
    {
      // Only a closing that kept its pending place, because no closing place was free, gives its
      // address count back; OnClosingHoldingPendingPlaceEnded ignores the call when no such
      // closing is counted.
      if (FHoldsPendingPlaceWhileClosing && FAdmission != nullptr)
        FAdmission->OnClosingHoldingPendingPlaceEnded(FPeerAddress);
      Kill();
      // The object deletes itself: callers must not touch it after this call.
      delete this;
    }

    void TUserWaitingForLogin::Kill()
    {
      // The state is set before anything is released, so any result arriving meanwhile sees
      // Disconnecting and is ignored by OnAllDataReceived.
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
        Network::TOperationOnDatabase* operation = FCurrentOperation;
        // Cleared before the terminate, so this login no longer matches parOperation in either
        // callback.
        FCurrentOperation = nullptr;
        operation->RequestTerminate();
        for (Network::IGenericDbStruct* request : requests)
          delete request;
      }
    }

    void TUserWaitingForLogin::OnFailedToReceiveData(Network::TDatabaseError::Type parError, Network::TOperationOnDatabase* parOperation)
    {
      // Any failure is recorded; this flag is what OnAllDataReceived passes on as parFailed. Only
      // a time-out ends the login from inside this call.
      FFailedToReceivedStats = true;
      // A read that timed out says nothing more and is deleted right after this
      // call: the login ends now as with a failed read.
      if (!Network::TOperationOnDatabase::HasEndedWithTimeOut(parError, parOperation) || FState == TUserLoginState::Disconnecting ||
          parOperation != FCurrentOperation)
        return;
      Network::NetworkLog(Network::LogSeverity::warn, ("Statistics read for pending client " + FUserId.ConvertToString() + " timed out").c_str());
      // Goes through the normal completion path, so the failure flag makes
      // OnStatsReceivedForPendingClient reject the login with Failed.
      OnAllDataReceived(parOperation);
    }

    void TUserWaitingForLogin::OnAllDataReceived(Network::TOperationOnDatabase* parOperation)
    {
      // A late or foreign operation is ignored: only the read this login launched and still awaits
      // is taken.
      if (FState == TUserLoginState::Disconnecting || parOperation != FCurrentOperation)
        return;
      const evector<Network::IGenericDbStruct*> requests(parOperation->GetRequests());
      FCurrentOperation = nullptr;
      TUserStatistics stats;
      for (Network::IGenericDbStruct* request : requests)
      {
        // Each request is a statistics read, as RequestStatsForPendingClient_ adds them; their
        // stats are moved into the map keyed by game id.
        Network::TDbRequestGetStatistics* read = static_cast<Network::TDbRequestGetStatistics*>(request);
        stats[read->GetGameId()] = std::move(read->GetStats());
      }
      // This may delete the pending login: nothing of it is touched afterwards.
      FAdmission->OnStatsReceivedForPendingClient(this, FFailedToReceivedStats, stats);
      // The requests are deleted only through the local copy of their pointers, which stays valid
      // even if the login was deleted by the call above.
      for (Network::IGenericDbStruct* request : requests)
        delete request;
    }

    // ----------------------------------------------------------------- the pending set

    TAdmission::TAdmission(IAdmissionSession& parSession) : FSession(parSession)
    {
      // In the order of TPendingLogKind.
      FLog.AddKind("Pending client connection failed", LogSeverity::info);
      FLog.AddKind("Failed to receive a packet from pending client", LogSeverity::info);
      FLog.AddKind("Client has taken too much time to login", LogSeverity::info);
      FLog.AddKind("Drop packet from pending client", LogSeverity::warn);
      FLog.AddKind("Client sent packet while waiting ticket validation", LogSeverity::warn);
      FLog.AddKind("Client is already logging in", LogSeverity::warn);
      FLog.AddKind("Failed to send validation packet to pending client", LogSeverity::warn);
      FLog.AddKind("Validation for client failed", LogSeverity::info);
      FLog.AddKind("Failed to get stats for pending client", LogSeverity::warn);
      // One rejection kind per reason from 0 to 32. Log computes Rejected plus the clamped reason,
      // so these kinds must follow the nine kinds above in their order.
      for (uint32_t reason = 0; reason <= REJECTION_UNSPECIFIED_; ++reason)
        FLog.AddKind(estring("Rejecting pending client (reason : ") + OperationResult::ToString(reason) + ")", LogSeverity::info);
    }

    TAdmission::~TAdmission()
    {
      // Every pending and rejected login is closed first, then the grouped log lines still held
      // are written.
      ClearAllConnectingUsers();
      FLog.WriteLeftOvers();
    }

    void TAdmission::Log(TPendingLogKind parKind, const estring& parLine, uint32_t parReason)
    {
      // Example: reason 5 logs under kind Rejected+5, while reason 40 is clamped to 32 and logs as
      // the shared Unspecified line.
      const size_t kind = parKind == TPendingLogKind::Rejected ? size_t(parKind) + std::min(parReason, REJECTION_UNSPECIFIED_) : size_t(parKind);
      FLog.Write(kind, parLine, FLogClock());
    }

    bool TAdmission::AddUser_IFP(TUserWaitingForLogin* parUser)
    {
      // A login already in the set counts once, so its address count is not raised again.
      if (FUserWaitingForLoginList.Contains(parUser))
        return true;
      if (PendingPlacesTaken_() >= FPendingLoginPlaces)
        return false;
      uint32_t& fromAddress = FPendingPerAddress[parUser->GetPeerAddress()];
      if (fromAddress >= FPendingLoginsPerAddress)
        return false;
      // Example: with a per-address limit of 4, a fifth login from one address is refused here
      // even when the list has room.
      ++fromAddress;
      FUserWaitingForLoginList.insert(parUser);
      return true;
    }

    void TAdmission::RemoveUser_IFN(TUserWaitingForLogin* parUser)
    {
      // Only a login actually removed gives back its address's place, so a second removal changes
      // nothing.
      if (FUserWaitingForLoginList.Erase_ReturnWasInContainer(parUser))
        ReleaseAddressPlace_(parUser->GetPeerAddress());
    }

    void TAdmission::ReleaseAddressPlace_(const estring& parAddress)
    {
      uint32_t* fromAddress = FPendingPerAddress.GetIFP(parAddress);
      // The entry is erased at zero, so the map holds only addresses with places taken.
      if (fromAddress != nullptr && --*fromAddress == 0)
        FPendingPerAddress.erase(parAddress);
    }

    void TAdmission::OnClosingHoldingPendingPlaceEnded(const estring& parAddress)
    {
      // Without a counted closing nothing is given back, so a stray call cannot drive the counts
      // below zero.
      if (FPendingPlacesHeldByClosings == 0)
        return;
      --FPendingPlacesHeldByClosings;
      ReleaseAddressPlace_(parAddress);
    }

    void TAdmission::SetPlaces(uint32_t parPendingLogins, uint32_t parClosings) noexcept
    {
      FPendingLoginPlaces = parPendingLogins;
      FClosingPlaces = parClosings;
      // The per-address limit is derived from the list's size, so each change of the list's places
      // recomputes it.
      FPendingLoginsPerAddress = PendingLoginsPerAddressForList(parPendingLogins);
    }

    TUserWaitingForLogin* TAdmission::GetLoginYieldingPlace_IFP() const
    {
      TUserWaitingForLogin* chosen = nullptr;
      uint32_t chosenHeld = 0;
      for (TUserWaitingForLogin* pending : FUserWaitingForLoginList)
      {
        // A client that sent its init message at once did its part: strangers
        // holding idle connections must not push it out.
        if (pending->FState != TUserLoginState::Connecting)
          continue;
        const uint32_t held = FPendingPerAddress.GetIFP(pending->GetPeerAddress(), 0u);
        // Among logins still waiting for their init message, the one whose address holds the most
        // places is chosen, the oldest on a tie. Example: address A holds 5 places and B holds 2,
        // so A's oldest idle login yields.
        if (chosen == nullptr || held > chosenHeld || (held == chosenHeld && pending->FStartDate < chosen->FStartDate))
        {
          chosen = pending;
          chosenHeld = held;
        }
      }
      return chosen;
    }

    bool TAdmission::FreePlaceForNewcomer_(const TUserWaitingForLogin* parNewcomer)
    {
      // No eviction while the list has room, or when the newcomer's own address is at its limit: a
      // crowded address cannot push others out to make room for itself.
      if (PendingPlacesTaken_() < FPendingLoginPlaces ||
          FPendingPerAddress.GetIFP(parNewcomer->GetPeerAddress(), 0u) >= FPendingLoginsPerAddress)
        return false;
      TUserWaitingForLogin* yielding = GetLoginYieldingPlace_IFP();
      if (yielding == nullptr)
        return false;
      // The evicted login is rejected as for a full list; the caller then tries AddUser_IFP once
      // more.
      OnConnectionWithPendingUserFailed(yielding, OperationResult::PendingClientListFull);
      return true;
    }

    TUserWaitingForLogin* TAdmission::GetUser_IFP(const Network::TKovNetId& parUserId) const
    {
      for (TUserWaitingForLogin* pending : FUserWaitingForLoginList)
        if (pending->FUserId == parUserId)
          return pending;
      return nullptr;
    }

    void TAdmission::ClearAllConnectingUsers()
    {
      // Copies first: killing may reach back into the handler.
      evector<TUserWaitingForLogin*> all;
      for (TUserWaitingForLogin* pending : FUserWaitingForLoginList)
        all.push_back(pending);
      FUserWaitingForLoginList.clear();
      FPendingPerAddress.clear();
      for (TUserWaitingForLogin* pending : all)
      {
        pending->Kill();
        delete pending;
      }
      // The rejected ones too: the operation manager outlives the session
      // without killing what it holds.
      FKillConnections.KillAll();
    }

    void TAdmission::ProcessTimeoutOnConnectingUser()
    {
      // Grouped log lines whose time has come are flushed on this same periodic pass.
      FLog.WriteLeftOversIFN(FLogClock());
      const THighPerformanceCounter now = GetHighPerformanceCounter();
      // Every pending login is looked at, not only the front ones: a late one
      // behind a recent one must not live on.
      evector<TUserWaitingForLogin*> expired;
      // A login expires only when strictly older than the time-out: with 30000 ms, one started
      // 30001 ms ago expires, one at exactly 30000 ms does not. Expired logins are gathered first
      // because rejecting removes them from the set being walked.
      for (TUserWaitingForLogin* pending : FUserWaitingForLoginList)
        if (GetHighPerformanceDeltaTimeInMilliSec(pending->FStartDate, now) > double(FLoginTimeoutMs))
          expired.push_back(pending);
      for (TUserWaitingForLogin* pending : expired)
      {
        Log(TPendingLogKind::TimedOut, "Client with IP " + pending->GetPeerText() + " has taken too much time to login. Disconnecting.");
        OnConnectionWithPendingUserFailed(pending, MMS::OperationResult::TimeOut);
      }
    }

    // ----------------------------------------------------------------- link

    bool TUserWaitingForLogin::OnClientFrame(TClientLink&, const uint8_t* parFrame, uint16_t parSize)
    {
      FAdmission->OnFrameFromPendingUser(this, parFrame, parSize);
      // At most one frame per read: the login may be over.
      return false;
    }

    void TUserWaitingForLogin::OnClientFramingFailed(TClientLink&)
    {
      FAdmission->Log(TPendingLogKind::ReceiveFailed, "Failed to receive a packet from pending client with IP " + GetPeerText() + " -> Disconnected");
      // A frame that cannot be read ends the login as a lost connection.
      FAdmission->OnConnectionWithPendingUserFailed(this, MMS::OperationResult::ConnectionLost);
    }

    void TUserWaitingForLogin::OnClientLinkError(TClientLink& parLink, short parWhat)
    {
      FAdmission->Log(TPendingLogKind::ConnectionFailed,
                      "Pending client connection failed -> " + parLink.DescribeError(parWhat) + " (IP : " + GetPeerText() + ")");
      FAdmission->OnConnectionWithPendingUserFailed(this, MMS::OperationResult::ConnectionLost);
    }

    // ----------------------------------------------------------------- new connections

    void TAdmission::AddNewUserPendingConnection(Network::TBufferEventSocket* parSocket, const sockaddr_storage& parPeerAddress)
    {
      // The login owns the socket from here; every failure path below deletes it.
      TUserWaitingForLogin* pending = new TUserWaitingForLogin(this, parSocket, parPeerAddress);
      // First a free place is tried; failing that, an idle login is evicted and the add is tried
      // once more.
      if (!AddUser_IFP(pending) && !(FreePlaceForNewcomer_(pending) && AddUser_IFP(pending)))
      {
        OnConnectionWithPendingUserFailed(pending, OperationResult::PendingClientListFull);
        return;
      }
      // Reading starts only once the login is in the set, so its first frame finds it counted.
      pending->FLink.ReadFrames();
    }

    void TAdmission::OnFrameFromPendingUser(TUserWaitingForLogin* parPendingUser, const uint8_t* parFrame, uint16_t parSize)
    {
      OperationResult::Type result = OperationResult::Success;
      // A pending login's frame can only be its init message; any result other than Success
      // rejects the login with that reason.
      OnInitPacketReceivedFromPendingUser(parPendingUser, parFrame, parSize, &result);
      if (result != OperationResult::Success)
        OnConnectionWithPendingUserFailed(parPendingUser, result);
    }

    void TAdmission::OnInitPacketReceivedFromPendingUser(TUserWaitingForLogin* parPendingUser, const uint8_t* parFrame, uint16_t parSize,
                                                        OperationResult::Type* outResult)
    {
      *outResult = OperationResult::Success;
      const estring peer = parPendingUser->GetPeerText();
      // The first byte is the channel; the message follows it.
      const uint8_t channel = parFrame[0];
      if (channel != Network::NETWORK_CHANNEL_DEDICATED_INIT_CONN)
      {
        Log(TPendingLogKind::PacketDropped,
            "Drop packet from pending client with IP " + peer + " (reason : invalid channel, channel " + Format("%1", unsigned(channel)) + ")");
        *outResult = OperationResult::Failed;
        return;
      }
      // A second frame arrives after the init has moved the state on, and it ends the login.
      if (parPendingUser->FState != TUserLoginState::Connecting)
      {
        Log(TPendingLogKind::SecondInitMessage, "Client with IP " + peer + " sent packet while waiting ticket validation -> Disconnected");
        *outResult = OperationResult::Refused;
        return;
      }
      // Before the ticket goes out and the statistics are read: a login still
      // under way at the exit would be closed without being told why.
      if (FSession.IsStopping())
      {
        *outResult = OperationResult::NotAvailable;
        return;
      }
      // Decoding starts past the channel byte.
      Network::TFixedBufferReader reader(reinterpret_cast<const char*>(parFrame) + 1, parSize - 1u);
      TDedicatedServerInitConnectionMessage message;
      if (!Network::DecodeMessage(reader, message))
      {
        Log(TPendingLogKind::PacketDropped,
            "Drop packet from pending client with IP " + peer + " (reason : decode packet failed, channel : NETWORK_CHANNEL_DEDICATED_INIT_CONN)");
        *outResult = OperationResult::Failed;
        return;
      }
      const Network::TKovNetId userId(message.UserId);
      if (!IsClientUserId_(userId))
      {
        *outResult = OperationResult::IncorrectIdentification;
        return;
      }
      // Checked here and again at linking, each time against the version property as it is then.
      if (!AllowPendingClientWithGameVersion(message.UserGameVersion))
      {
        *outResult = OperationResult::IncorrectVersion;
        return;
      }
      // Any value but "0" turns the password check on. An empty password is answered that one is
      // needed, a wrong one that it is invalid.
      const estring* needPassword = FSession.GetAdmissionProperty(estring(DedicatedVarNeedPassword));
      if (needPassword != nullptr && *needPassword != "0")
      {
        const estring* password = FSession.GetAdmissionProperty(estring(DedicatedVarPassword));
        if (password == nullptr || *password != message.Password)
        {
          *outResult = message.Password.size() == 0 ? OperationResult::DedicatedServerNeedPassword : OperationResult::DedicatedServerInvalidPassword;
          return;
        }
      }
      // One login per identity at a time: a second one could otherwise take the
      // verdict meant for the first and join under its name.
      if (GetUser_IFP(userId) != nullptr)
      {
        Log(TPendingLogKind::AlreadyLoggingIn, "Client " + userId.ConvertToString() + " with IP " + peer + " is already logging in -> Disconnected");
        *outResult = OperationResult::AlreadyInSession;
        return;
      }
      // Only once every check has passed is the login given its identity and moved to
      // WaitingMmsValidation.
      parPendingUser->FUserId = userId;
      parPendingUser->FClientType = message.ClientType;
      parPendingUser->FState = TUserLoginState::WaitingMmsValidation;
      parPendingUser->FGameVersion = message.UserGameVersion;
      parPendingUser->FMustBeWaitedHost = message.MustBeWaitedHost;

      MMS::TDedicatedMmsRequestValidatePlayer request;
      request.UserId = message.UserId;
      static_assert(sizeof(request.Ticket) == sizeof(message.UserTicket), "the ticket is passed on whole");
      std::memcpy(request.Ticket, message.UserTicket, sizeof(request.Ticket));
      // The state has already moved on, so the Failed result here makes OnFrameFromPendingUser
      // reject the login.
      if (!FSession.SendTicketToMms(request))
      {
        Log(TPendingLogKind::ValidationNotSent,
            "Failed to send validation packet to pending client " + Format("%1", message.UserId) + " with IP " + peer + " -> Disconnected");
        *outResult = OperationResult::Failed;
      }
    }

    bool TAdmission::AllowPendingClientWithGameVersion(const estring& parVersion) const
    {
      // Empty versions never pass. Example: a property of "0" accepts any version only when the
      // session accepts any; otherwise only an exact match passes.
      if (parVersion.size() == 0)
        return false;
      const estring* version = FSession.GetAdmissionProperty(estring(DedicatedVarVersion));
      if (version == nullptr)
        return false;
      if (FSession.AcceptsAnyGameVersion() && *version == "0")
        return true;
      return *version == parVersion;
    }

    // ----------------------------------------------------------------- rejection

    void TAdmission::OnConnectionWithPendingUserFailed(TUserWaitingForLogin* parPendingUser, uint32_t parReason)
    {
      // Every rejection ends here: it is logged, removed from the set and stopped, then either
      // ended at once or handed to the closing operations with its reason.
      const char* name = OperationResult::ToString(parReason);
      Log(TPendingLogKind::Rejected, "Rejecting pending client with IP " + parPendingUser->GetPeerText() + " (reason : " + name + ")", parReason);
      // The match-making server accepted its ticket: no stranger.
      const bool vouchedFor = parPendingUser->FState == TUserLoginState::WaitingClientStats;
      // Removal comes first, so the login's address place is given back before any closing place
      // is weighed.
      RemoveUser_IFN(parPendingUser);
      // A statistics read still running would otherwise deliver to a login that is over.
      parPendingUser->FState = TUserLoginState::Disconnecting;
      parPendingUser->StopStatisticsRead();
      // Out of the group now: the group may go before the client closes (at exit).
      parPendingUser->FLink.LeaveRateLimitingGroup();
      // The client is told why and the login ends once it has closed; without an
      // open socket (or a manager to run the closing), or with every closing
      // place taken (strangers refused faster than they close must not use up
      // the descriptors), it ends now. A login whose ticket was accepted is
      // told why all the same: its closing keeps the pending place it held, so
      // it takes no descriptor more.
      const bool closingFree = FKillConnections.GetCount() < FClosingPlaces;
      // Example: with every closing place taken, a stranger is deleted at once, while a login
      // whose ticket was accepted still closes and keeps a pending place meanwhile.
      if (!closingFree && !vouchedFor)
      {
        parPendingUser->Kill();
        delete parPendingUser;
        return;
      }
      if (!closingFree)
      {
        // The place stays its address's: one address's refusals keep no more
        // of the list than its logins may.
        parPendingUser->FHoldsPendingPlaceWhileClosing = true;
        // The count lets OnClosingHoldingPendingPlaceEnded give back exactly these places when the
        // closing ends.
        ++FPendingPlacesHeldByClosings;
        ++FPendingPerAddress[parPendingUser->GetPeerAddress()];
      }
      if (!FKillConnections.Launch(FSession.GetOperationManager(), parPendingUser, parReason, FSession.GetClientFrameHelper()))
      {
        // A failed launch gives back the place taken just above before the login ends now.
        if (parPendingUser->FHoldsPendingPlaceWhileClosing)
          OnClosingHoldingPendingPlaceEnded(parPendingUser->GetPeerAddress());
        parPendingUser->Kill();
        delete parPendingUser;
      }
    }

    void TAdmission::DropAllPendingLogins(uint32_t parReason)
    {
      // Each is closed at once: its statistics read ends before the database
      // goes with the link, and the main loop may not run its sockets again
      // until a new link is made.
      for (TUserWaitingForLogin* pending : FUserWaitingForLoginList)
        Log(TPendingLogKind::Rejected,
            "Rejecting pending client with IP " + pending->GetPeerText() + " (reason : " + OperationResult::ToString(parReason) + ")", parReason);
      // The log lines are written before this clear because it empties the set they walk.
      ClearAllConnectingUsers();
    }

    void TAdmission::RefuseLoginsUnderWay(uint32_t parReason)
    {
      // Refusing removes from the set: the logins are gathered first.
      evector<TUserWaitingForLogin*> underWay;
      // Only logins past their init message are refused; those still Connecting stay in the set.
      for (TUserWaitingForLogin* pending : FUserWaitingForLoginList)
        if (pending->FState != TUserLoginState::Connecting)
          underWay.push_back(pending);
      for (TUserWaitingForLogin* pending : underWay)
        OnConnectionWithPendingUserFailed(pending, parReason);
    }

    // ----------------------------------------------------------------- verdict and statistics

    void TAdmission::OnValidatePlayerPacketReceivedFromMms(const MMS::TDedicatedMmsConfirmValidatePlayer& parVerdict)
    {
      const Network::TKovNetId userId(parVerdict.UserId);
      // The verdict is matched by user id, which the already-logging-in check keeps unique among
      // pending logins.
      TUserWaitingForLogin* pending = GetUser_IFP(userId);
      // Only a login waiting for its verdict takes one: a second verdict must
      // not start a second statistics read.
      if (pending == nullptr || pending->FState != TUserLoginState::WaitingMmsValidation)
        return;
      const estring head = "Validation for client " + userId.ConvertToString() + " with IP " + pending->GetPeerText() + " failed (reason : ";
      switch (parVerdict.Result)
      {
        case MMS::TDedicatedMmsValidatePlayerConnectionResult::Success:
          // The state moves before the read starts, so a repeated verdict finds WaitingClientStats
          // and is ignored.
          pending->FState = TUserLoginState::WaitingClientStats;
          RequestStatsForPendingClient_(pending);
          return;
        case MMS::TDedicatedMmsValidatePlayerConnectionResult::InvalidTicket:
          Log(TPendingLogKind::ValidationFailed, head + "invalid ticket) -> Disconnected");
          OnConnectionWithPendingUserFailed(pending, OperationResult::InvalidTicket);
          return;
        case MMS::TDedicatedMmsValidatePlayerConnectionResult::UserNotConnected:
          Log(TPendingLogKind::ValidationFailed, head + "client is not connected to match making server) -> Disconnected");
          OnConnectionWithPendingUserFailed(pending, OperationResult::ConnectionLost);
          return;
        default:
          // An unknown result is logged at error severity on its own line, outside the grouped
          // kinds.
          Log_(LogSeverity::error, head + "match making server sent invalid reason) -> Disconnected");
          OnConnectionWithPendingUserFailed(pending, OperationResult::Failed);
          return;
      }
    }

    void TAdmission::RequestStatsForPendingClient_(TUserWaitingForLogin* parPendingUser)
    {
      Network::TDatabaseAccesser* accesser = FSession.GetStatisticsDatabase();
      Network::TNetworkOperationManager* operations = FSession.GetOperationManager();
      if (accesser == nullptr || operations == nullptr)
      {
        // Statistics are off (no usable database address): the login cannot be completed.
        Log(TPendingLogKind::StatsReadFailed, "Failed to get stats for pending client " + parPendingUser->FUserId.ConvertToString());
        OnConnectionWithPendingUserFailed(parPendingUser, OperationResult::Failed);
        return;
      }
      // Both reads use the user id as their key: one for game id 0, one for the session's
      // statistics game id.
      const uint64_t key = parPendingUser->FUserId.ConvertToU64();
      // The login is the operation's listener; the read may wait up to LOGIN_STATS_TIME_OUT_MS_.
      auto* operation = new Network::TOperationOnDatabase(operations, accesser, parPendingUser, LOGIN_STATS_TIME_OUT_MS_);
      operation->AddRequest(new Network::TDbRequestGetStatistics(estring(), 0, key, Network::TDbStatisticsCategory::UserStat));
      operation->AddRequest(new Network::TDbRequestGetStatistics(estring(), FSession.GetStatisticsGameId(), key, Network::TDbStatisticsCategory::UserStat));
      // Stored before the launch: the requests then run asynchronously.
      parPendingUser->SetCurrentOperationOnDbAndRequest(operation);
      operation->RequestLaunchOperation();
    }

    void TAdmission::OnStatsReceivedForPendingClient(TUserWaitingForLogin* parPendingUser, bool parFailed, const TUserStatistics& parStats)
    {
      OperationResult::Type reason = OperationResult::Failed;
      // Any failure report during the read makes the whole result a failure, even when some data
      // came back.
      if (parFailed)
      {
        Log(TPendingLogKind::StatsReadFailed, "Failed to get stats for pending client " + parPendingUser->FUserId.ConvertToString());
        OnConnectionWithPendingUserFailed(parPendingUser, OperationResult::Failed);
        return;
      }
      bool linked = false;
      // A client type other than player or spectator leaves linked false and is rejected with
      // Failed.
      if (parPendingUser->FClientType == TClientType::Player)
        linked = LinkPlayerInSessionIFP(parPendingUser, parStats, &reason);
      else if (parPendingUser->FClientType == TClientType::Obs)
        linked = LinkObsInSessionIFP(parPendingUser, parStats, &reason);
      if (!linked)
      {
        OnConnectionWithPendingUserFailed(parPendingUser, reason);
        return;
      }
      // On success the login leaves the set and gives its socket to the session's user, so that
      // Kill does not close it; then it is deleted.
      RemoveUser_IFN(parPendingUser);
      parPendingUser->ReleaseSocket();
      parPendingUser->Kill();
      delete parPendingUser;
    }

    // ----------------------------------------------------------------- admission checks

    bool TAdmission::LinkPlayerInSessionIFP(TUserWaitingForLogin* parPendingUser, const TUserStatistics& parStats,
                                            OperationResult::Type* outReason)
    {
      const Network::TKovNetId id = parPendingUser->FUserId;
      // The id was checked at the init message; it is checked again before it becomes a session
      // identity.
      if (!IsClientUserId_(id))
      {
        *outReason = OperationResult::ConnectionLost;
        return false;
      }
      // The checks run in this order and the first failure gives the reason: a banned player
      // facing a full session is told Full.
      if (!FSession.HasFreePlayerSeat())
      {
        *outReason = OperationResult::Full;
        return false;
      }
      if (FSession.IsBannedFromSession(id))
      {
        *outReason = OperationResult::BannedFromDedicatedServer;
        return false;
      }
      if (!AllowPendingClientWithGameVersion(parPendingUser->FGameVersion))
      {
        *outReason = OperationResult::IncorrectVersion;
        return false;
      }
      if (FSession.HasPlayer(id))
      {
        *outReason = OperationResult::AlreadyInSession;
        return false;
      }
      // The session's own rules for joining at this moment, given whether the client asked to be
      // the awaited host.
      const OperationResult::Type now = FSession.CheckPlayerMayJoinNow(id, parPendingUser->FMustBeWaitedHost);
      if (now != OperationResult::Success)
      {
        *outReason = now;
        return false;
      }
      Network::TBufferEventSocket* socket = parPendingUser->GetSocket();
      // Linking can still fail at the socket hand-over; that is reported as a lost connection.
      if (!FSession.LinkAdmittedPlayerFromLogin(socket, parPendingUser->FLink.GetPeer(), id, parPendingUser->FGameVersion, parStats))
      {
        *outReason = OperationResult::ConnectionLost;
        return false;
      }
      return true;
    }

    bool TAdmission::LinkObsInSessionIFP(TUserWaitingForLogin* parPendingUser, const TUserStatistics&, OperationResult::Type* outReason)
    {
      const estring* allowObservers = FSession.GetAdmissionProperty(estring(DedicatedVarAllowObservers));
      // Spectators are refused unless the property reads as a nonzero number.
      if (allowObservers == nullptr || ReadValueAsU32(*allowObservers) == 0)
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
      if (FSession.IsBannedFromSession(parPendingUser->FUserId))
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
      if (!FSession.LinkAdmittedSpectator(parPendingUser->GetSocket(), parPendingUser->FLink.GetPeer(), parPendingUser->FUserId, &reason))
      {
        *outReason = static_cast<OperationResult::Type>(reason);
        return false;
      }
      return true;
    }
  }
}
