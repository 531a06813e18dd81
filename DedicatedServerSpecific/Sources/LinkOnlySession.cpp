/*
 * Implements the placeholder session. Init creates the info reporter once, the match-making link's
 * status then starts or stops its reporting, and every incoming client is logged, taken out of
 * rate limiting and closed.
 */
#include "DedicatedServerSpecific/Headers/LinkOnlySession.h"

#include "DedicatedServer/Headers/DedicatedSessionServerInfoReporting.h"
#include "DedicatedServer/Headers/MainServerTask.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "KovNetworkBase/Headers/SocketManager.h"
#include "KovNetworkBase/Headers/Sockets.h"
#include "MatchMakingCommon/Headers/OperationResult.h"

namespace Kovan
{
  namespace Dedicated
  {
    TLinkOnlySession::~TLinkOnlySession() { delete FReporting; }

    void TLinkOnlySession::Init()
    {
      // A repeated Init keeps the first reporter, and a status change that arrives before Init is
      // ignored.
      if (FReporting == nullptr)
        FReporting = new TDedicatedSessionServerInfoReporting();
    }

    void TLinkOnlySession::OnConnectToMmsStatusChanged(bool parIsReady)
    {
      if (FReporting == nullptr)
        return;
      if (parIsReady)
        FReporting->StartReporting();
      else
        FReporting->StopReporting();
    }

    void TLinkOnlySession::AddNewUserPendingConnection(Network::TBufferEventSocket* parSocket, const sockaddr_storage& parPeerAddress)
    {
      const estring line = "Rejecting pending client with IP " + Network::FormatConnectionInfoWithPeerInfo(parPeerAddress) + " (reason : " +
                           MMS::OperationResult::ToString(MMS::OperationResult::NotAvailable) + ")";
      Network::NetworkLog(Network::LogSeverity::info, line.c_str());
      // The socket leaves the rate limiter before it is freed, and the session owns it from here,
      // so the caller must not touch it afterwards.
      if (TMainServerTask::Instance() != nullptr)
        TMainServerTask::Instance()->FUserRateLimiting->RemoveConnectionFromRateLimiting(parSocket);
      parSocket->Close();
      delete parSocket;
    }
  }
}
