/*
 * Queues statistics reads for one user and runs them one at a time against the database. Each
 * request is appended to FPendingRequestList, and LaunchNextRequestIFP starts the front one only
 * when nothing is running and the session offers both a database and an operation manager.
 * Completion arrives in OnAllDataReceived, either directly or from OnFailedToReceiveData on a
 * timeout. It applies the results to the user's variables and launches the next read. Kill, which
 * the destructor also calls, stops the running read, frees every request and refuses later ones.
 */
#include "DedicatedServer/Headers/DedicatedUserStatsManager.h"

#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "ServerTools/Headers/DbRequestStatistics.h"

namespace Kovan
{
  namespace Dedicated
  {
    TDedicatedUserStatsManager::~TDedicatedUserStatsManager()
    {
      Kill();
    }

    // FIsKilling is set first, and the operation pointer is cleared before RequestTerminate. That
    // way any later callback fails the identity or killing check and returns early.
    void TDedicatedUserStatsManager::Kill()
    {
      FIsKilling = true;
      if (FCurrentOperationOnDatabase != nullptr)
      {
        Network::TOperationOnDatabase* operation = FCurrentOperationOnDatabase;
        FCurrentOperationOnDatabase = nullptr;
        operation->RequestTerminate();
      }
      delete FCurrentRequest;
      FCurrentRequest = nullptr;
      for (Network::TDbRequestGetStatistics* request : FPendingRequestList)
        delete request;
      FPendingRequestList.clear();
    }

    void TDedicatedUserStatsManager::RequestUserStats()
    {
      // Once killed, new requests are dropped without being queued.
      if (FIsKilling)
        return;
      // User statistics are requested with game id 0, while team statistics use the session's
      // GameId.
      FPendingRequestList.push_back(new Network::TDbRequestGetStatistics(estring(), 0, FDedicatedUser->GetStatsUserId().ConvertToU64(),
                                                                         Network::TDbStatisticsCategory::UserStat));
      LaunchNextRequestIFP();
    }

    void TDedicatedUserStatsManager::RequestTeamStats(const Network::TKovNetId& parTeam)
    {
      TUserStatsSession session;
      if (FIsKilling || !FDedicatedUser->GetStatsSession(session))
        return;
      FPendingRequestList.push_back(new Network::TDbRequestGetStatistics(estring(), session.GameId, parTeam.ConvertToU64(),
                                                                         Network::TDbStatisticsCategory::TeamStat));
      LaunchNextRequestIFP();
    }

    void TDedicatedUserStatsManager::LaunchNextRequestIFP()
    {
      TUserStatsSession session;
      // Only one read runs at a time, and a queued read stays queued until the session has a
      // database link.
      if (FIsKilling || FCurrentRequest != nullptr || FPendingRequestList.empty() || !FDedicatedUser->GetStatsSession(session))
        return;
      // Without a database (statistics off, or the link down) the reads wait for one.
      if (session.Database == nullptr || session.OperationManager == nullptr)
        return;
      // The failure flag is reset for each operation, because every callback judges only the
      // current read.
      FCurrentOperationFailedToReceivedStats = false;
      FCurrentRequest = FPendingRequestList.front();
      FPendingRequestList.pop_front();
      FCurrentOperationOnDatabase = new Network::TOperationOnDatabase(session.OperationManager, session.Database, this, double(session.ReadTimeOutMs));
      FCurrentOperationOnDatabase->AddRequest(FCurrentRequest);
      FCurrentOperationOnDatabase->RequestLaunchOperation();
    }

    void TDedicatedUserStatsManager::OnFailedToReceiveData(Network::TDatabaseError::Type parError, Network::TOperationOnDatabase* parOperation)
    {
      // Any failure marks the read, so OnAllDataReceived later discards its results. Only a
      // timeout on the current operation ends the read here.
      FCurrentOperationFailedToReceivedStats = true;
      // No other word comes from an operation that timed out: it is deleted
      // right after this call, so the read ends now.
      if (!Network::TOperationOnDatabase::HasEndedWithTimeOut(parError, parOperation) || FIsKilling || parOperation != FCurrentOperationOnDatabase)
        return;
      Network::NetworkLog(Network::LogSeverity::warn,
                          ("Statistics read for client " + FDedicatedUser->GetStatsUserId().ConvertToString() + " timed out").c_str());
      OnAllDataReceived(parOperation);
    }

    void TDedicatedUserStatsManager::OnAllDataReceived(Network::TOperationOnDatabase* parOperation)
    {
      if (FIsKilling || parOperation != FCurrentOperationOnDatabase)
        return;
      FCurrentOperationOnDatabase = nullptr;
      Network::TDbRequestGetStatistics* request = FCurrentRequest;
      FCurrentRequest = nullptr;
      // A failed read changes no variable, but its request is still freed and the queue moves on.
      if (!FCurrentOperationFailedToReceivedStats)
      {
        TUserStatistics stats;
        // The stats are keyed by the request's game id and moved out of the request, which is
        // deleted just below.
        stats[request->GetGameId()] = std::move(request->GetStats());
        if (request->GetCategory() == Network::TDbStatisticsCategory::TeamStat)
          FDedicatedUser->RequestChangeUserVarFromTeamStats(stats);
        else if (request->GetCategory() == Network::TDbStatisticsCategory::UserStat)
          FDedicatedUser->RequestChangeUserVarFromUserStats(stats);
      }
      delete request;
      LaunchNextRequestIFP();
    }
  }
}
