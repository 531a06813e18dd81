// The statistics reads of one user already in the session, one at a time in
// the order they were asked for; each answer goes to the user's variables (the
// game layer asks for the statistics of the player's team this way).
#pragma once
#include <cstdint>

#include "KovCore/Headers/KovDeque.h"
#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/PerformanceContainers.h"
#include "KovNetworkBase/Headers/KovNetId.h"
#include "ServerTools/Headers/DatabaseAccesser.h"

namespace Kovan
{
  namespace Network
  {
    class TDbRequestGetStatistics;
    class TNetworkOperationManager;
  }

  namespace Dedicated
  {
    // Statistics of a user: game id -> statistic name -> value text.
    using TUserStatistics = TFastHashMap<uint32_t, TFastHashMap<estring, estring>>;

    // Where the reads of a user in a session go.
    struct TUserStatsSession
    {
      static constexpr uint32_t DefaultReadTimeOutMs = 30000;

      uint32_t GameId = 0;  // team statistics are filed under it
      uint32_t ReadTimeOutMs = DefaultReadTimeOutMs;  // the limit of each read
      // The statistics database exists only while the match-making link is
      // ready: null meanwhile, and the reads wait for it.
      Network::TDatabaseAccesser* Database = nullptr;
      Network::TNetworkOperationManager* OperationManager = nullptr;
    };

    // What the reads ask of the user they are for.
    class IDedicatedUserStatsOwner
    {
    public:
      virtual Network::TKovNetId GetStatsUserId() const = 0;
      // False while the user is in no session: nothing is read then.
      virtual bool GetStatsSession(TUserStatsSession& outSession) const = 0;
      virtual void RequestChangeUserVarFromUserStats(const TUserStatistics& parStats) = 0;
      virtual void RequestChangeUserVarFromTeamStats(const TUserStatistics& parStats) = 0;

    protected:
      ~IDedicatedUserStatsOwner() = default;
    };

    class TDedicatedUserStatsManager final : public Network::IRequestDatabaseListener
    {
    public:
      explicit TDedicatedUserStatsManager(IDedicatedUserStatsOwner* parUser) noexcept : FDedicatedUser(parUser) {}
      // Frees the queue; a read still running must have been stopped by Kill.
      ~TDedicatedUserStatsManager();
      TDedicatedUserStatsManager(const TDedicatedUserStatsManager&) = delete;
      TDedicatedUserStatsManager& operator=(const TDedicatedUserStatsManager&) = delete;

      // Stops the running read (nothing of it arrives) and drops the queue; later results are ignored.
      void Kill();
      // Queues a read of the user's own statistics (game 0).
      void RequestUserStats();
      // Queues a read of a team's statistics, filed under the session's game id.
      void RequestTeamStats(const Network::TKovNetId& parTeam);
      // Starts the next queued read unless one is running.
      void LaunchNextRequestIFP();

      // A read that timed out ends here like a failed one (its operation goes
      // right after): logged, its request freed, the next queued read started.
      void OnFailedToReceiveData(Network::TDatabaseError::Type parError, Network::TOperationOnDatabase* parOperation) override;
      void OnAllDataReceived(Network::TOperationOnDatabase* parOperation) override;

      bool IsReading() const noexcept { return FCurrentOperationOnDatabase != nullptr; }
      size_t GetNbQueuedRequests() const noexcept { return FPendingRequestList.size(); }

    private:
      IDedicatedUserStatsOwner* FDedicatedUser;
      bool FIsKilling = false;
      Network::TOperationOnDatabase* FCurrentOperationOnDatabase = nullptr;  // the operation owns itself
      Network::TDbRequestGetStatistics* FCurrentRequest = nullptr;           // owned
      bool FCurrentOperationFailedToReceivedStats = false;
      edeque<Network::TDbRequestGetStatistics*> FPendingRequestList;         // owned
    };
  }
}
