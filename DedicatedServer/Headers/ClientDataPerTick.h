// One player's actions for the tick being collected: the 'd' packets it sent
// since the last tick closed, at most MAX_ACTIONS_BYTES_PER_TICK bytes, turned
// into its tick packet (channel 100) when the tick closes.
#pragma once
#include <cstdint>

#include "DedicatedServerCommon/Headers/ActionsInOneTick.h"
#include "KovNetworkBase/Headers/NetworkPacket.h"

namespace Kovan
{
  namespace Dedicated
  {
    class TDedicatedUser;

    class TClientDataPerTick
    {
    public:
      // With the 14-byte tick header, the 8-byte sender and the two channel
      // bytes, a relayed tick packet stays within a 4096-byte frame.
      static constexpr uint32_t MAX_ACTIONS_BYTES_PER_TICK = 4063;

      explicit TClientDataPerTick(TDedicatedUser* parOwner) noexcept : FOwner(parOwner) {}
      TClientDataPerTick(const TClientDataPerTick&) = delete;
      TClientDataPerTick& operator=(const TClientDataPerTick&) = delete;

      // Appends the payload of a 'd' packet; false (and a warning) for an empty
      // payload or one that would take the tick past the limit.
      bool AddDataFromPacketIFP(const Network::TNetworkPacketPtr& parPacket);
      // The tick packet of the owner's actions for this tick; empties them.
      Network::TNetworkPacketPtr GeneratePacketForTick(uint32_t parTick);
      void Clear();

      uint32_t GetActionsCount() const noexcept { return FActions.ActionsCount; }
      size_t GetActionsSize() const noexcept { return FActions.ActionsStream.Size(); }

      TActionsInOneTick FActions;
      TDedicatedUser* FOwner;
    };
  }
}
