/*
 * Represents one player or IA in a dedicated session: it owns its client link, its named variables
 * and its stats manager, and passes frames from the link to the session. Variables are added with
 * AddVariable and changed through RequestChangeUserVar. That method checks length, UTF-8, the
 * session's permission and the variable's own permission before telling the session.
 * DisconnectUser removes the user from the session, then either hands it to the session's closing
 * operation, which later calls EndKilledConnection, or closes and deletes it at once. Ping and
 * control-message state track responsiveness, with a time reserve that is spent while silent and
 * partly earned back afterwards.
 */
#include "DedicatedServer/Headers/DedicatedUser.h"

#include <algorithm>
#include <cstring>

#include "DedicatedServer/Headers/DedicatedPropertyNames.h"
#include "DedicatedServer/Headers/DedicatedUserStatsManager.h"
#include "DedicatedServer/Headers/DedicatedVariable.h"
#include "DedicatedServer/Headers/ServerProcess.h"
#include "KovCore/Headers/StringFormat.h"
#include "KovCore/Headers/TextEncodings.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "KovNetworkBase/Headers/Sockets.h"
#include "MatchMakingCommon/Headers/OperationResult.h"
#include "ServerTools/Headers/ServerLog.h"

namespace Kovan
{
  namespace Dedicated
  {
    namespace LogSeverity = Network::LogSeverity;
    using Network::NetworkLog;
    using ServerTools::EscapeForLog;

    // FIsIA comes from the id. IA users never count as connected and never wait for pings or
    // control messages.
    TDedicatedUser::TDedicatedUser(uint32_t parUserSessionId, const Network::TKovNetId& parUserId, IDedicatedSessionForUsers* parDedicatedSession,
                                   Network::TBufferEventSocket* parSocket, const sockaddr_storage& parPeerConnectionInfo)
      : FSession(parDedicatedSession),
        FLink(*this, parSocket, parPeerConnectionInfo),
        FIsIA(Network::IsIA(parUserId)),
        FUserSessionId(parUserSessionId),
        FMmsUserId(parUserId)
    {
    }

    // The user owns every added variable and its stats manager, and frees them here.
    TDedicatedUser::~TDedicatedUser()
    {
      for (auto& entry : FPropertyNameToVariable)
        delete entry.second;
      FPropertyNameToVariable.clear();
      delete FStatsManager;
      FStatsManager = nullptr;
    }

    // Init creates the stats manager only once. Until then FStatsManager stays null, which
    // DisconnectUser checks for.
    void TDedicatedUser::Init()
    {
      if (FStatsManager == nullptr)
        FStatsManager = new TDedicatedUserStatsManager(this);
    }

    // Ownership of parVariable passes here. On a duplicate name the first variable is kept and the
    // new one is deleted, so the caller must not use its pointer afterwards. FVariableNamesInOrder
    // keeps insertion order for the JSON output.
    void TDedicatedUser::AddVariable(const estring& parName, TDedicatedVariable* parVariable)
    {
      if (FPropertyNameToVariable.find(parName) != FPropertyNameToVariable.end())
      {
        delete parVariable;
        return;
      }
      FPropertyNameToVariable.insert({parName, parVariable});
      FVariableNamesInOrder.push_back(parName);
    }

    void TDedicatedUser::InitUserWithInitialProperties()
    {
      // The user-id variable is set as the server (last flag true), which bypasses role
      // permissions. Nothing happens if that variable was never added.
      auto found = FPropertyNameToVariable.find(estring(DedicatedVarPlayerUserId));
      if (found != FPropertyNameToVariable.end())
        found->second->AlterVariableIFP(FMmsUserId.ConvertToString(), false, false, false, true);
    }

    estring TDedicatedUser::GetIdText() const { return FMmsUserId.ConvertToString(); }

    // outSession is filled only while the user belongs to a session. The stats manager skips its
    // reads when this returns false.
    bool TDedicatedUser::GetStatsSession(TUserStatsSession& outSession) const
    {
      if (FSession == nullptr)
        return false;
      outSession = FSession->GetUserStatsSession();
      return true;
    }

    // A new socket clears any pending control-message wait, so silence on the old link is not held
    // against the new one.
    void TDedicatedUser::SetSocket(Network::TBufferEventSocket* parSocket)
    {
      FLink.Reset(parSocket);
      FIsWaitingControlMessage = false;
    }

    void TDedicatedUser::CloseConnection()
    {
      FLink.Release();
    }

    bool TDedicatedUser::IsConnected() const
    {
      return !FIsIA && FLink.IsOpen() && !FIsBeingDropped;
    }

    // Lost connections and user-requested disconnects skip the warning step in DisconnectUser, so
    // such users are closed and deleted at once.
    bool TDedicatedUser::MustWarnUserOfDisconnect(uint32_t parReason) noexcept
    {
      return parReason != MMS::OperationResult::ConnectionLost && parReason != MMS::OperationResult::UserDiconnectRequest;
    }

    void TDedicatedUser::DisconnectUser(uint32_t parReason)
    {
      // Already its closing operation's, which alone deletes it.
      if (FIsBeingDropped)
        return;
      // Reasons above 31 are logged as "Unspecified" rather than being passed to ToString.
      const char* reasonName = parReason > 31 ? "Unspecified" : MMS::OperationResult::ToString(parReason);
      if (FIsIA)
        NetworkLog(LogSeverity::info, ("Disconnecting IA " + GetIdText() + " (reason : " + reasonName + ")").c_str());
      else
        NetworkLog(LogSeverity::info, ("Disconnecting client " + GetIdText() + " with IP " +
                                       FLink.GetPeerText() + " (reason : " + reasonName + ")")
                                          .c_str());
      // The stats reads are stopped first because the manager keeps a pointer back to this user.
      if (FStatsManager != nullptr)
        FStatsManager->Kill();
      IDedicatedSessionForUsers* session = FSession;
      if (session != nullptr)
        session->RemoveUser(this);

      // The warning path applies only to real clients in a session with an announceable reason.
      // FIsBeingDropped makes IsConnected false and turns any later DisconnectUser into a no-op.
      // If KillConnectionWithUser declines, the user falls through to immediate deletion.
      if (MustWarnUserOfDisconnect(parReason) && !FIsIA && session != nullptr)
      {
        // Out of the group now: the group may go before the client closes (at exit).
        FLink.LeaveRateLimitingGroup();
        FIsBeingDropped = true;
        // From here the user and its socket are the closing operation's.
        if (session->KillConnectionWithUser(this, parReason))
          return;
      }
      // After delete this no member may be touched, and callers must not use their pointer after
      // DisconnectUser returns.
      CloseConnection();
      delete this;
    }

    // EndKilledConnection is the last step of the closing-operation path that starts in
    // DisconnectUser.
    void TDedicatedUser::EndKilledConnection()
    {
      // Long out of the session, which may be going itself.
      LeaveSession();
      CloseConnection();
      delete this;
    }

    // A user without a session rejects every frame; otherwise the session's answer is returned.
    bool TDedicatedUser::OnClientFrame(TClientLink&, const uint8_t* parFrame, uint16_t parSize)
    {
      return FSession != nullptr && FSession->OnFrameFromPlayer(this, parFrame, parSize);
    }

    // A framing failure counts as a lost connection, so no warning is sent and the user is deleted
    // at once.
    void TDedicatedUser::OnClientFramingFailed(TClientLink&) { DisconnectUser(MMS::OperationResult::ConnectionLost); }

    void TDedicatedUser::OnClientLinkError(TClientLink& parLink, short parWhat)
    {
      NetworkLog(LogSeverity::info, ("Network error with player " + GetIdText() + " at IP " + parLink.GetPeerText() + " -> " +
                                     parLink.DescribeError(parWhat))
                                        .c_str());
      DisconnectUser(MMS::OperationResult::ConnectionLost);
    }

    // Only when the flood limits decide the refusals have gone too far is the user kicked. The
    // Kicked reason goes through the warning path.
    void RefuseClientFrame(TDedicatedUser* parUser, const estring& parWarning)
    {
      if (parUser->FFloodLimits.RefuseFrame(parUser->FMmsUserId, parWarning))
        parUser->DisconnectUser(MMS::OperationResult::Kicked);
    }

    bool AdmitClientChatLine(TDedicatedUser* parUser) { return parUser->FFloodLimits.AdmitChatLine(parUser->FMmsUserId); }

    void LogClientFloodLeftOvers(TDedicatedUser* parUser) { parUser->FFloodLimits.LogLeftOvers(parUser->FMmsUserId); }

    // Checks run in order: known name, length, UTF-8, session permission, then variable
    // permission. The first failure logs and returns without changing anything.
    void TDedicatedUser::RequestChangeUserVar(const estring& parName, const estring& parValue, bool parIsFromUser, bool parIsFromHost,
                                              bool parIsFromAdmin, bool parIsFromServer)
    {
      auto found = FPropertyNameToVariable.find(parName);
      if (found == FPropertyNameToVariable.end())
      {
        // The unknown name is escaped because it comes straight from the request.
        NetworkLog(LogSeverity::info,
                   ("Cannot change variable " + EscapeForLog(parName) + " for client " + GetIdText() + ", variable is unknown").c_str());
        return;
      }
      TDedicatedVariable* variable = found->second;
      // Length is checked before the value is escaped or validated, so an oversized value is never
      // processed further.
      if (parValue.size() > TDedicatedVariable::MAX_VALUE_LENGTH)
      {
        NetworkLog(LogSeverity::info, ("Cannot change variable " + parName + " for client " + GetIdText() + ", a value of " +
                                       Format("%1", parValue.size()) + " bytes is longer than " +
                                       Format("%1", TDedicatedVariable::MAX_VALUE_LENGTH) + " bytes")
                                          .c_str());
        return;
      }
      const estring valueForLog = variable->MustHide() ? estring(HIDDEN_VALUE_FOR_LOG) : EscapeForLog(parValue);
      // Values end up in the replay's JSON and the players' screens.
      if (!IsValidUTF8(parValue.c_str(), parValue.size()))
      {
        NetworkLog(LogSeverity::info,
                   ("Cannot change variable " + parName + " for client " + GetIdText() + ", value " + valueForLog + " is not valid UTF-8").c_str());
        return;
      }
      // Server requests, and users without a session, skip the session's check. The variable's own
      // role check in AlterVariableIFP still applies.
      if (!parIsFromServer && FSession != nullptr && !FSession->CanClientChangeProperty(this, parName, parValue))
      {
        NetworkLog(LogSeverity::info, ("Cannot change variable " + parName + " for client " + GetIdText() + ", value " + valueForLog +
                                       " is not allowed")
                                          .c_str());
        return;
      }
      // AlterVariableIFP also returns false when the value is unchanged, so a no-op is neither
      // logged nor reported.
      if (!variable->AlterVariableIFP(parValue, parIsFromUser, parIsFromHost, parIsFromAdmin, parIsFromServer))
        return;
      NetworkLog(LogSeverity::info, ("Client " + GetIdText() + " variable " + parName + " set to \"" + valueForLog + "\"").c_str());
      // Before FIsInitialized is set, changes are applied without telling the session.
      if (FIsInitialized && FSession != nullptr)
      {
        const estring name(parName);
        const estring value(parValue);
        FSession->OnClientPropertyChanged(this, name, value);
      }
    }

    const estring* TDedicatedUser::GetVariableValue(const estring& parName) const
    {
      auto found = FPropertyNameToVariable.find(parName);
      return found != FPropertyNameToVariable.end() ? &found->second->FValue : nullptr;
    }

    uint32_t TDedicatedUser::GetVariableValueAsU32(const estring& parName) const
    {
      const estring* value = GetVariableValue(parName);
      // A missing variable gives 0, the same as a value with no leading digits.
      return value != nullptr ? ReadValueAsU32(*value) : 0;
    }

    void TDedicatedUser::SetRequestedState(uint32_t parStateType)
    {
      NetworkLog(LogSeverity::info, ("Client " + GetIdText() + " set request state to " + Format("%1", parStateType)).c_str());
      FRequestedState = parStateType;
    }

    void TDedicatedUser::WaitNextPing() noexcept
    {
      if (!FIsIA)
        FIsWaitingPing = true;
    }

    void TDedicatedUser::OnPingReceived(uint32_t parPingId, const THighPerformanceCounter& parDateSent)
    {
      // Only an answer to the latest ping counts: a wait must be pending and the id must equal
      // FPingIdGenerator. Stale or repeated answers are ignored.
      if (!FIsWaitingPing || parPingId != FPingIdGenerator)
        return;
      FIsWaitingPing = false;
      FLastPing = static_cast<uint32_t>(GetHighPerformanceDeltaTimeInMilliSec(parDateSent, GetHighPerformanceCounter()));
    }

    void TDedicatedUser::OnPingNotReceived() noexcept
    {
      FIsWaitingPing = false;
      FLastPing = PING_NOT_ANSWERED;
    }

    void TDedicatedUser::WaitControlMessage() noexcept
    {
      if (!FIsIA)
        FIsWaitingControlMessage = true;
    }

    // An IA is never warned. A user already marked not responding, or with a closed link, is
    // warned on every call. Otherwise a warning comes only once a control message has been awaited
    // for longer than ControlMessageGraceSec since parCheckStart.
    bool TDedicatedUser::MustIssueAWarning(const THighPerformanceCounter& parNow, const THighPerformanceCounter& parCheckStart) noexcept
    {
      if (FIsIA)
        return false;
      if (FNotResponding || !FLink.IsOpen())
        return true;
      if (!FIsWaitingControlMessage || GetHighPerformanceDeltaTimeInSec(parCheckStart, parNow) <= ControlMessageGraceSec)
        return false;
      FNotResponding = true;
      // Half the time since it last came back is earned back.
      if (FLastComingBack != TimeZero)
        FNoResponseTimeReserve = std::min(MaxNoResponseTimeReserveSec,
                                          FNoResponseTimeReserve + GetHighPerformanceDeltaTimeInSec(FLastComingBack, parNow) / 2.0);
      return true;
    }

    void TDedicatedUser::SetTimeLastControlMessage(const THighPerformanceCounter& parNow, const THighPerformanceCounter& parCheckStart) noexcept
    {
      if (FNotResponding)
      {
        // The silent time since parCheckStart is spent from the reserve, floored at 0: a reserve
        // of 7 s after 5 s of silence leaves 2 s.
        FNoResponseTimeReserve = std::max(0.0, FNoResponseTimeReserve - GetHighPerformanceDeltaTimeInSec(parCheckStart, parNow));
        FLastComingBack = parNow;
        FNotResponding = false;
      }
      FIsWaitingControlMessage = false;
    }

    double TDedicatedUser::GetTimeBeforeKickInSec(const THighPerformanceCounter& parNow, const THighPerformanceCounter& parCheckStart) const noexcept
    {
      // The result is the reserve left after the time elapsed since parCheckStart, never negative.
      // For example, a reserve of 7 s after 3 s gives 4 s.
      return std::max(0.0, FNoResponseTimeReserve - GetHighPerformanceDeltaTimeInSec(parCheckStart, parNow));
    }
  }
}
