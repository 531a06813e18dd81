/*
 * Numbers the players 0 to n-1 in the order the sort comparator puts them, and fills both
 * directions of the mapping between a player's network id and that in-game number.
 */
#include "KovNetworkBase/Headers/IngamePlayerIds.h"

#include "KovCore/Headers/Sorting3.h"

namespace Kovan
{
  namespace Network
  {
    // The pairs are taken by value, so the sort reorders only the local copy. If a player id
    // repeats, the map keeps the later index while the vector lists the id twice.
    void FillNetworkIdIngamePlayerIdConverters(evector<KovPair<uint32_t, uint32_t>> parPlayerIdAndAllianceNum,
                                               TFastHashMap<uint32_t, uint32_t>& outPlayerIdToIngamePlayerId,
                                               evector<uint32_t>& outIngamePlayerIdToPlayerId)
    {
      if (parPlayerIdAndAllianceNum.size() >= 2)
        Sort(parPlayerIdAndAllianceNum.begin(), parPlayerIdAndAllianceNum.end(), TPlayerIdAndPlayerInfoPairSortByAllianceAndNetworkId());
      outPlayerIdToIngamePlayerId.clear();
      outIngamePlayerIdToPlayerId.clear();
      outIngamePlayerIdToPlayerId.resize(parPlayerIdAndAllianceNum.size());
      for (size_t i = 0; i < parPlayerIdAndAllianceNum.size(); ++i)
      {
        const uint32_t playerId = parPlayerIdAndAllianceNum[i].first;
        outPlayerIdToIngamePlayerId[playerId] = static_cast<uint32_t>(i);
        outIngamePlayerIdToPlayerId[i] = playerId;
      }
    }
  }
}
