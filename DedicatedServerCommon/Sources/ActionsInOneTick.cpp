/*
 * Builds and parses the per-tick actions packet. Actions are appended raw to one stream with a
 * running count. GeneratePacketForTick puts the 14-byte header in front and resets both, and
 * ReadActionsFromPacket refills them from a received packet.
 */
#include "DedicatedServerCommon/Headers/ActionsInOneTick.h"

#include "DedicatedServerCommon/Headers/DedicatedServerMessages.h"
#include "KovNetworkBase/Headers/NetworkPacketStreams.h"

namespace Kovan
{
  namespace Dedicated
  {
    void TActionsInOneTick::AddAction(const void* parData, uint32_t parSize)
    {
      // A read leaves the position at 0, so appending without first seeking to the end would
      // overwrite earlier actions.
      ActionsStream.Seek(ActionsStream.Size());
      ActionsStream.Write(parData, parSize);
      ++ActionsCount;
    }

    Network::TNetworkPacketPtr TActionsInOneTick::GeneratePacketForTick(uint32_t parTick, uint32_t parSenderIngamePlayerId)
    {
      Network::TNetworkPacketPtr packet;
      const size_t byteSize = ActionsStream.Size();
      // The header and the actions together must fit 16 bits, so at most 65535 - 14 = 65521 action
      // bytes.
      if (byteSize <= 0xFFFF - TICK_PACKET_HEADER_SIZE)
      {
        Network::TNetworkPacketWriter writer(64);
        const uint16_t size16 = static_cast<uint16_t>(byteSize);
        bool ok = writer.Append(parTick) && writer.Append(parSenderIngamePlayerId) && writer.Append(ActionsCount) &&
                  writer.Append(size16);
        if (ok && byteSize != 0)
          ok = writer.AppendImpl(ActionsStream.Pointer(), static_cast<unsigned>(byteSize));
        if (ok)
          packet = writer.Packet(Network::NETWORK_CHANNEL_USER_MESSAGE);
      }
      // Reset even when no packet was made, so a tick too large to send is dropped rather than
      // carried into the next one.
      ActionsCount = 0;
      ActionsStream.Seek(0);
      ActionsStream.SetSize(0);
      return packet;
    }

    bool TActionsInOneTick::ReadActionsFromPacket(const Network::TNetworkPacketPtr& parPacket, uint32_t* outTick, uint32_t* outSenderIngamePlayerId)
    {
      if (!parPacket)
        return false;
      Network::TNetworkPacketReader reader(parPacket);
      uint16_t byteSize = 0;
      if (!reader.Read(*outTick) || !reader.Read(*outSenderIngamePlayerId) || !reader.Read(ActionsCount) || !reader.Read(byteSize))
        return false;
      // Checked before resizing, so a short packet fails with the buffer untouched, though the
      // tick, sender and count outputs are already overwritten.
      if (!reader.CanRead(byteSize))
        return false;
      ActionsStream.SetSize(byteSize);
      ActionsStream.Seek(0);
      return byteSize == 0 || reader.ReadImpl(ActionsStream.Pointer(), byteSize);
    }
  }
}
