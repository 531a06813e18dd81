/*
 * Collects one client's action packets for the current tick into a byte stream and turns them into
 * a single packet tagged with that client's in-game id. Clear empties the stream so that the next
 * tick starts with no actions.
 */
#include "DedicatedServer/Headers/ClientDataPerTick.h"

#include "DedicatedServer/Headers/DedicatedUser.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"

namespace Kovan
{
  namespace Dedicated
  {
    bool TClientDataPerTick::AddDataFromPacketIFP(const Network::TNetworkPacketPtr& parPacket)
    {
      const size_t size = parPacket ? parPacket->DataSize : 0;
      if (size == 0)
      {
        Network::NetworkLog(Network::LogSeverity::warn,
                            ("Dropping user action packet, invalid format (client " + FOwner->GetIdText() + ")").c_str());
        return false;
      }
      // A packet that would push the tick over MAX_ACTIONS_BYTES_PER_TICK is dropped whole rather
      // than cut, and a packet that reaches the limit exactly is kept.
      if (FActions.ActionsStream.Size() + size > MAX_ACTIONS_BYTES_PER_TICK)
      {
        Network::NetworkLog(Network::LogSeverity::warn, ("Dropping user action packet, flooding (client " + FOwner->GetIdText() + ")").c_str());
        return false;
      }
      FActions.AddAction(parPacket->Data(), static_cast<uint32_t>(size));
      return true;
    }

    Network::TNetworkPacketPtr TClientDataPerTick::GeneratePacketForTick(uint32_t parTick)
    {
      return FActions.GeneratePacketForTick(parTick, FOwner->GetIngameId());
    }

    void TClientDataPerTick::Clear()
    {
      FActions.ActionsCount = 0;
      FActions.ActionsStream.Seek(0);
      FActions.ActionsStream.SetSize(0);
    }
  }
}
