/*
 * Creates reference-counted packets whose header and payload share one block from the Malloc hook,
 * and manages their holder count. FromData sets the count to 1 for the pointer that adopts the
 * packet. Share_ adds a holder, and Release_ frees the block through the Free hook when the last
 * holder goes.
 */
#include "KovNetworkBase/Headers/NetworkPacket.h"

#include <cstring>

#include "KovCore/Headers/Allocation.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"

namespace Kovan
{
  namespace Network
  {
    namespace
    {
      TNetworkPacket* AllocatePacket_(uint16_t parDataSize)
      {
        void* block = Malloc(sizeof(TNetworkPacketHeader) + parDataSize);
        if (block == nullptr)
          ThrowBadAlloc(sizeof(TNetworkPacketHeader) + parDataSize);
        // Only the header is zeroed. FromData fills the payload only when it is given data, so
        // with a null source the caller must write those bytes.
        std::memset(block, 0, sizeof(TNetworkPacketHeader));
        return static_cast<TNetworkPacket*>(block);
      }
    }

    TNetworkPacketPtr TNetworkPacket::FromData(const void* data, uint16_t dataSize)
    {
      TNetworkPacket* packet = AllocatePacket_(dataSize);
      if (data != nullptr && dataSize != 0)
        std::memcpy(packet->Data(), data, dataSize);
      packet->Refcnt = 1;
      packet->DataSize = dataSize;
      return TNetworkPacketPtr(packet, TNetworkPacketPtr::TAdoptTag_());
    }

    TNetworkPacket* TNetworkPacketPtr::Share_(TNetworkPacket* parPacket)
    {
      if (parPacket == nullptr)
        return nullptr;
      if (parPacket->Refcnt < TNetworkPacket::MAX_HOLDERS)
      {
        ++parPacket->Refcnt;
        return parPacket;
      }
      // A 256th holder would wrap the count to 0 and free the packet under
      // its other holders: this holder gets an identical packet of its own.
      TNetworkPacket* copy = AllocatePacket_(parPacket->DataSize);
      // Header and payload are copied together, so the copy keeps the channel and size of the
      // original.
      std::memcpy(static_cast<void*>(copy), static_cast<const void*>(parPacket), sizeof(TNetworkPacketHeader) + parPacket->DataSize);
      copy->Refcnt = 1;
      return copy;
    }

    void TNetworkPacketPtr::Release_(TNetworkPacket* parPacket) noexcept
    {
      if (parPacket != nullptr && --parPacket->Refcnt == 0)
        Free(parPacket);
    }
  }
}
