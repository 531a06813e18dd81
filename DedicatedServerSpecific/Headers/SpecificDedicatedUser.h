// This game's player: its eleven player variables, and how the player's
// statistics (name, rating, level, avatar, and its team's name through a
// further read) fill them.
#pragma once
#include "DedicatedServer/Headers/DedicatedUser.h"

namespace Kovan
{
  namespace Dedicated
  {
    class TSpecificDedicatedUser : public TDedicatedUser
    {
    public:
      TSpecificDedicatedUser(uint32_t parUserSessionId, const Network::TKovNetId& parUserId, IDedicatedSessionForUsers* parDedicatedSession,
                             Network::TBufferEventSocket* parSocket, const sockaddr_storage& parPeerConnectionInfo);

      void RequestChangeUserVarFromUserStats(const TUserStatistics& parStats) override;
      void RequestChangeUserVarFromTeamStats(const TUserStatistics& parStats) override;
      void InitUserWithInitialProperties() override;

      // The whole creation: construct, Init, variables, statistics, then initialised.
      static TDedicatedUser* Create(uint32_t parUserSessionId, const Network::TKovNetId& parUserId, IDedicatedSessionForUsers* parDedicatedSession,
                                    Network::TBufferEventSocket* parSocket, const sockaddr_storage& parPeerConnectionInfo,
                                    const TUserStatistics& parStats);
    };
  }
}
