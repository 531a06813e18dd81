/*
 * Builds packets by appending bytes and reads values back from them; one pair of classes works on
 * a packet buffer and another pair on a stream. TNetworkPacketWriter keeps one growing block laid
 * out as a packet header followed by payload. Packet() therefore hands that block over as the
 * packet without copying, leaving the writer empty and reusable. The stream variants copy between
 * a stream and a fresh packet. Reads fail, rather than run past the end, when fewer bytes remain
 * than were asked for.
 */
#include "KovNetworkBase/Headers/NetworkPacketStreams.h"

#include <cstring>

#include "KovCore/Headers/Allocation.h"
#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/StackBasedAllocator.h"
#include "KovCore/Headers/Streams.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"

namespace Kovan
{
  namespace Network
  {
    namespace
    {
      constexpr size_t HEADER_ = sizeof(TNetworkPacketHeader);

      // Rounds up to a multiple of 16: for example, 37 becomes 48 and 48 stays 48.
      size_t RoundUp16_(size_t parBytes) { return (parBytes + 15) & ~size_t(15); }

      // Packets take their first holder through the pointer's sharing constructor.
      TNetworkPacketPtr AdoptNewPacket_(TNetworkPacket* parPacket)
      {
        // Starting from 0 lets the sharing constructor count the first holder, so the count ends
        // at 1.
        parPacket->Refcnt = 0;
        return TNetworkPacketPtr(parPacket);
      }
    }

    TNetworkPacketWriter::TNetworkPacketWriter(size_t reservation) : FDataBeg(nullptr), FDataLst(nullptr), FDataEnd(nullptr)
    {
      const size_t bytes = RoundUp16_(reservation + HEADER_);
      FDataBeg = static_cast<uint8_t*>(Malloc(bytes));
      if (FDataBeg == nullptr)
        ThrowBadAlloc(bytes);
      std::memset(FDataBeg, 0, HEADER_);
      FDataLst = FDataBeg + HEADER_;
      FDataEnd = FDataBeg + bytes;
    }

    TNetworkPacketWriter::~TNetworkPacketWriter()
    {
      if (FDataBeg != nullptr)
        Free(FDataBeg);
    }

    bool TNetworkPacketWriter::AppendImpl(const void* data, unsigned size)
    {
      // Compared by subtraction so that a huge size cannot overflow a sum. A refused append writes
      // nothing.
      if (size > MAX_PAYLOAD - PayloadSize())
        return false;
      const size_t used = FDataBeg == nullptr ? HEADER_ : static_cast<size_t>(FDataLst - FDataBeg);
      if (size > static_cast<size_t>(FDataEnd - FDataLst))
      {
        // Grows to twice the block, or to exactly what is needed if that is more. For example, a
        // 64-byte block with 60 bytes used, asked for 10 more, grows to 128.
        const size_t doubled = 2 * BlockSize();
        const size_t needed = used + size;
        const size_t bytes = RoundUp16_(doubled > needed ? doubled : needed);
        uint8_t* block = static_cast<uint8_t*>(FDataBeg == nullptr ? Malloc(bytes) : Realloc(FDataBeg, bytes));
        if (block == nullptr)
          ThrowBadAlloc(bytes);
        // A writer emptied by Packet() has no block, so the fresh block needs its header zeroed
        // just as the constructor does.
        if (FDataBeg == nullptr)
          std::memset(block, 0, HEADER_);
        FDataBeg = block;
        FDataLst = block + used;
        FDataEnd = block + bytes;
      }
      if (size != 0)
        std::memcpy(FDataLst, data, size);
      FDataLst += size;
      return true;
    }

    TNetworkPacketPtr TNetworkPacketWriter::Packet(uint8_t channel)
    {
      if (FDataBeg == nullptr)
      {
        TNetworkPacketPtr empty = TNetworkPacket::FromData(nullptr, 0);
        empty->Channel = channel;
        return empty;
      }
      TNetworkPacket* packet = reinterpret_cast<TNetworkPacket*>(FDataBeg);
      packet->DataSize = static_cast<uint16_t>(PayloadSize());
      packet->Channel = channel;
      // The block now belongs to the packet. Clearing the pointers stops the destructor from
      // freeing it and makes the next append start a new block.
      FDataBeg = FDataLst = FDataEnd = nullptr;
      return AdoptNewPacket_(packet);
    }

    bool TNetworkPacketWriterIntoStream::AppendImpl(const void* data, unsigned size)
    {
      // Checked in two steps so that the two sizes are never added together, which could overflow.
      if (size > MAX_PAYLOAD || FStream.Size() > MAX_PAYLOAD - size)
        return false;
      FStream.Write(data, size);
      return true;
    }

    TNetworkPacketPtr TNetworkPacketWriterIntoStream::Packet(uint8_t channel)
    {
      const size_t size = FStream.Size();
      // A stream filled by other means than this writer may be larger than a packet.
      const uint16_t payload = static_cast<uint16_t>(size > MAX_PAYLOAD ? MAX_PAYLOAD : size);
      TNetworkPacketPtr packet = TNetworkPacket::FromData(nullptr, payload);
      FStream.Seek(0);
      if (payload != 0)
        FStream.Read(packet->Data(), payload);
      packet->Channel = channel;
      // The stream is emptied so that the writer can build the next packet from the start.
      FStream.SetSize(0);
      FStream.Seek(0);
      return packet;
    }

    TNetworkPacketReader::TNetworkPacketReader(const TNetworkPacketPtr& parPacket)
      : FPacket(parPacket),
        FDataPtr(parPacket ? parPacket->Data() : nullptr),
        FDataEnd(parPacket ? parPacket->Data() + parPacket->DataSize : nullptr)
    {
    }

    bool TNetworkPacketReader::ReadImpl(void* data, unsigned size)
    {
      if (!CanRead(size))
        return false;
      if (size != 0)
        std::memcpy(data, FDataPtr, size);
      FDataPtr += size;
      return true;
    }

    bool TNetworkPacketReaderFromStream::ReadImpl(void* data, unsigned size)
    {
      const size_t total = FStream.Size();
      const size_t position = FStream.Position();
      // The first test stops the unsigned subtraction from wrapping when the position lies past
      // the end.
      if (position > total || total - position < size)
        return false;
      if (size != 0)
        FStream.Read(data, size);
      return true;
    }

    bool TNetworkPacketHelper<estring>::Read(INetworkPacketReader& parReader, estring& outValue)
    {
      // A string is a uint16_t length followed by that many bytes with no terminator. A failed
      // read leaves outValue unchanged.
      uint16_t length = 0;
      if (!parReader.Read(length))
        return false;
      TStackLocal::TAllocation<char> text(length, KOV_STACKLOCAL_ALLOCA_IFP(length));
      if (!parReader.ReadImpl(text.Data, length))
        return false;
      outValue = estring(text.Data, length);
      return true;
    }
  }
}
