// One player's actions for the tick being collected, and the tick packet
// (channel 100) made from them when the tick closes. The packet travels inside
// channel 194 and into the replay in the host's byte order:
//   u32 tick, u32 sender in-game player id, u32 action count, u16 byte size, actions.
#pragma once
#include <cstdint>

#include "KovCore/Headers/NonCopyable.h"
#include "KovCore/Headers/Streams.h"
#include "KovNetworkBase/Headers/NetworkPacket.h"

namespace Kovan
{
  namespace Dedicated
  {
    class TActionsInOneTick : public Meta::NonCopyable
    {
    public:
      static constexpr uint32_t TICK_PACKET_HEADER_SIZE = 14;

      // Appends one client action (its bytes as the client sent them).
      void AddAction(const void* parData, uint32_t parSize);

      // The tick packet (one holder) for these actions; empties the action buffer.
      // Null, and the buffer emptied all the same, when the actions would not fit
      // a packet's 16-bit sizes (the session caps a tick far below that).
      Network::TNetworkPacketPtr GeneratePacketForTick(uint32_t parTick, uint32_t parSenderIngamePlayerId);
      // The reverse, into an empty buffer; false at the first short read.
      bool ReadActionsFromPacket(const Network::TNetworkPacketPtr& parPacket, uint32_t* outTick, uint32_t* outSenderIngamePlayerId);

      TMemoryStream ActionsStream;
      uint32_t ActionsCount = 0;
    };
  }
}
