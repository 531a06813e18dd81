// A session event kept for replays: what happened (a state change, a packet,
// a player leaving...), to whom, and at which tick.
#pragma once
#include <cstdint>

#include "KovCore/Headers/KovString.h"
#include "KovNetworkBase/Headers/NetworkPacket.h"

namespace Kovan
{
  namespace Network
  {
    struct TNetworkEvent
    {
      enum Type : uint32_t
      {
        PacketReceived = 0,
        PlayerDisconnected = 1,
        PlayerNameChanged = 2,
        DisconnectedFromGame = 3,
        PacketChecksumReceived = 4,
        DedicatedEventStateChanged = 5,
        DedicatedEventStateWillChange = 6,
        DisconnectNotify = 7,
        PlayerQosValuesUpdate = 8,
      };

      TNetworkPacketPtr PacketPtr;
      estring PlayerName;
      uint32_t MessageType = PacketReceived;  // a Type, kept as u32
      uint32_t PlayerNetworkId = 0;
      uint32_t CurrentStateType = 0;
      uint32_t NextStateType = 0;
      uint32_t TimeRemaining = 0;
      uint32_t TickToExecute = 0;
    };
  }
}
