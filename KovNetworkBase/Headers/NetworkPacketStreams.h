// Writers and readers of raw packet bytes in the host's byte order: the tick
// packets and replay data are built with a writer and read back with a reader.
// A packet's payload is limited by its 16-bit size: writers refuse to grow past it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "KovCore/Headers/KovString.h"
#include "KovNetworkBase/Headers/NetworkPacket.h"

namespace Kovan
{
  class TStream;

  namespace Network
  {
    class INetworkPacketWriter
    {
    public:
      static constexpr size_t MAX_PAYLOAD = 0xFFFF;

      virtual ~INetworkPacketWriter() {}
      // Appends the bytes; false (nothing appended) when the payload would pass 65535 bytes.
      virtual bool AppendImpl(const void* data, unsigned size) = 0;
      // The bytes written so far as a packet with one holder.
      virtual TNetworkPacketPtr Packet(uint8_t channel) = 0;

      template <class T>
      bool Append(const T& parValue)
      {
        static_assert(std::is_trivially_copyable_v<T>);
        return AppendImpl(&parValue, sizeof(T));
      }
    };

    class INetworkPacketReader
    {
    public:
      virtual ~INetworkPacketReader() {}
      // Copies size bytes and advances; false (nothing read) when fewer remain.
      virtual bool ReadImpl(void* data, unsigned size) = 0;

      template <class T>
      bool Read(T& outValue)
      {
        static_assert(std::is_trivially_copyable_v<T>);
        return ReadImpl(&outValue, sizeof(T));
      }
    };

    // Builds a packet in one growing block, header included; owns the block until Packet.
    class TNetworkPacketWriter : public INetworkPacketWriter
    {
    public:
      explicit TNetworkPacketWriter(size_t reservation);
      ~TNetworkPacketWriter() override;
      TNetworkPacketWriter(const TNetworkPacketWriter&) = delete;
      TNetworkPacketWriter& operator=(const TNetworkPacketWriter&) = delete;

      bool AppendImpl(const void* data, unsigned size) override;
      // Gives the block up; the writer is empty afterwards and starts a new block on the next append.
      TNetworkPacketPtr Packet(uint8_t channel) override;
      size_t BlockSize() const noexcept { return static_cast<size_t>(FDataEnd - FDataBeg); }
      size_t PayloadSize() const noexcept { return FDataBeg == nullptr ? 0 : static_cast<size_t>(FDataLst - FDataBeg) - sizeof(TNetworkPacketHeader); }

      uint8_t* FDataBeg;
      uint8_t* FDataLst;
      uint8_t* FDataEnd;
    };

    // Appends to a stream; Packet copies the stream's bytes into a packet and empties it.
    class TNetworkPacketWriterIntoStream : public INetworkPacketWriter
    {
    public:
      explicit TNetworkPacketWriterIntoStream(TStream& parStream) noexcept : FStream(parStream) {}
      bool AppendImpl(const void* data, unsigned size) override;
      TNetworkPacketPtr Packet(uint8_t channel) override;

      TStream& FStream;
    };

    // Reads a packet's payload from its start; keeps the packet alive.
    class TNetworkPacketReader : public INetworkPacketReader
    {
    public:
      explicit TNetworkPacketReader(const TNetworkPacketPtr& parPacket);
      bool ReadImpl(void* data, unsigned size) override;
      bool CanRead(unsigned parSize) const noexcept { return parSize <= static_cast<size_t>(FDataEnd - FDataPtr); }

      TNetworkPacketPtr FPacket;
      const uint8_t* FDataPtr;
      const uint8_t* FDataEnd;
    };

    class TNetworkPacketReaderFromStream : public INetworkPacketReader
    {
    public:
      explicit TNetworkPacketReaderFromStream(TStream& parStream) noexcept : FStream(parStream) {}
      bool ReadImpl(void* data, unsigned size) override;

      TStream& FStream;
    };

    template <class T>
    struct TNetworkPacketHelper;

    template <>
    struct TNetworkPacketHelper<estring>
    {
      // A 2-byte length in the host's byte order, then that many bytes. False when
      // either read fails; the string is then left as it was.
      static bool Read(INetworkPacketReader& parReader, estring& outValue);
    };
  }
}
