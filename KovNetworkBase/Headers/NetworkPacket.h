// A raw network packet: a 4-byte header (payload size, holder count, channel)
// followed by its payload in one block, shared through TNetworkPacketPtr.
// The holder count is 8 bits and not atomic: packets stay on one thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <utility>

namespace Kovan
{
  namespace Network
  {
    class TNetworkPacketPtr;

    struct TNetworkPacketHeader
    {
      uint16_t DataSize;  // payload bytes after the header, host order
      uint8_t Refcnt;     // holders of the packet; at most 255
      uint8_t Channel;    // directly followed by the payload, as in a frame
    };
    static_assert(sizeof(TNetworkPacketHeader) == 4);

    struct TNetworkPacket : TNetworkPacketHeader
    {
      static constexpr uint8_t MAX_HOLDERS = 255;

      uint8_t* Data() noexcept { return reinterpret_cast<uint8_t*>(this) + sizeof(TNetworkPacketHeader); }
      const uint8_t* Data() const noexcept { return reinterpret_cast<const uint8_t*>(this) + sizeof(TNetworkPacketHeader); }

      // A new packet of dataSize payload bytes, copied from data unless it is
      // null (then left for the caller to fill); channel 0. The pointer holds
      // its one reference. Throws std::bad_alloc when no block is available.
      static TNetworkPacketPtr FromData(const void* data, uint16_t dataSize);
    };

    // Shares a packet. Copies add a holder; when a packet already has the
    // maximum of 255 holders, the copy gets its own duplicate of the packet
    // instead, so the 8-bit count never wraps.
    class TNetworkPacketPtr
    {
    public:
      TNetworkPacketPtr() noexcept = default;
      explicit TNetworkPacketPtr(TNetworkPacket* parPacket) : FPacket(Share_(parPacket)) {}
      TNetworkPacketPtr(const TNetworkPacketPtr& o) : FPacket(Share_(o.FPacket)) {}
      TNetworkPacketPtr(TNetworkPacketPtr&& o) noexcept : FPacket(std::exchange(o.FPacket, nullptr)) {}
      // The new packet is taken before the old one is released.
      TNetworkPacketPtr& operator=(const TNetworkPacketPtr& o)
      {
        TNetworkPacketPtr taken(o);
        std::swap(FPacket, taken.FPacket);
        return *this;
      }
      TNetworkPacketPtr& operator=(TNetworkPacketPtr&& o) noexcept
      {
        TNetworkPacketPtr taken(std::move(o));
        std::swap(FPacket, taken.FPacket);
        return *this;
      }
      ~TNetworkPacketPtr() { Release_(FPacket); }

      TNetworkPacket* Get() const noexcept { return FPacket; }
      TNetworkPacket* operator->() const noexcept { return FPacket; }
      TNetworkPacket& operator*() const noexcept { return *FPacket; }
      explicit operator bool() const noexcept { return FPacket != nullptr; }

    private:
      friend struct TNetworkPacket;
      struct TAdoptTag_ {};
      TNetworkPacketPtr(TNetworkPacket* parPacket, TAdoptTag_) noexcept : FPacket(parPacket) {}

      static TNetworkPacket* Share_(TNetworkPacket* parPacket);
      static void Release_(TNetworkPacket* parPacket) noexcept;

      TNetworkPacket* FPacket = nullptr;
    };
  }
}
