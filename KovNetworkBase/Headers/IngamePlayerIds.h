// In-game player ids of a starting game: each player's rank when the players are
// ordered by alliance and then by player id. The tick packets carry these ids.
#pragma once
#include <cstdint>

#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/KovPair.h"
#include "KovCore/Headers/PerformanceContainers.h"

namespace Kovan
{
  namespace Network
  {
    // Orders (player id, alliance number) pairs: alliance first, then player id, both unsigned.
    struct TPlayerIdAndPlayerInfoPairSortByAllianceAndNetworkId
    {
      bool operator()(const KovPair<uint32_t, uint32_t>& a, const KovPair<uint32_t, uint32_t>& b) const noexcept
      {
        return a.second < b.second || (a.second == b.second && a.first < b.first);
      }
    };

    // Fills the map (player id -> in-game id) and the array (in-game id -> player id).
    // The pairs are taken by value: the caller's array keeps its order. A player id
    // given twice maps to its later rank and appears at both ranks of the array.
    void FillNetworkIdIngamePlayerIdConverters(evector<KovPair<uint32_t, uint32_t>> parPlayerIdAndAllianceNum,
                                               TFastHashMap<uint32_t, uint32_t>& outPlayerIdToIngamePlayerId,
                                               evector<uint32_t>& outIngamePlayerIdToPlayerId);
  }
}
