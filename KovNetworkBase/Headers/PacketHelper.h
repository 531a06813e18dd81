// Framing of both TCP links: a frame is a 2-byte big-endian length, then that
// many bytes (a channel byte and the body). TPacketHelperBase writes frames to a
// stream socket, reads them back with a two-state receiver whose state the caller
// keeps per link, and encodes typed messages into one frame each.
#pragma once
#include <cstddef>
#include <cstdint>

#include "KovCore/Headers/StackBasedAllocator.h"
#include "KovCore/Headers/Timers.h"
#include "KovNetworkBase/Headers/NetworkPacking.h"
#include "KovNetworkBase/Headers/SharedFrame.h"
#include "KovNetworkBase/Headers/SocketInterface.h"

namespace Kovan
{
  namespace Network
  {
    // Optional observer of a helper's traffic.
    class TNetworkTrafficLoggingBaseInterface
    {
    public:
      virtual void OnBytesReceived(IStreamInterface* parSocket, size_t parBytes) = 0;
      virtual void OnBytesSent(IStreamInterface* parSocket, size_t parBytes) = 0;

    protected:
      ~TNetworkTrafficLoggingBaseInterface() = default;
    };

    class TPacketHelperBase
    {
    public:
      // The largest length a frame may announce (channel byte included); a frame
      // on the wire can never say more than 65535.
      static constexpr size_t MAX_FRAME_LENGTH = 0xFFFF;

      explicit TPacketHelperBase(size_t parTailleMaxPacket);
      virtual ~TPacketHelperBase();
      TPacketHelperBase(const TPacketHelperBase&) = delete;
      TPacketHelperBase& operator=(const TPacketHelperBase&) = delete;

      // One frame: the length and the bytes (channel and body) in a single write,
      // so a failure never leaves a length without its body on the link.
      bool SendPacket(IStreamInterface* parSocket, const char* parPacket, uint16_t parSize);
      // The bytes alone, no length before them.
      bool SendPacketWithoutSize(IStreamInterface* parSocket, const char* parPacket, uint16_t parSize);
      bool SendEncodedDataTo(IStreamInterface* parSocket, const char* parBuffer, uint16_t parSizeToSend);
      // One frame of the channel byte and the raw bytes; refused (false, logged)
      // when the frame would not fit its 16-bit length.
      bool SendEncodedDataTo(IStreamInterface* parSocket, uint8_t parChannel, const char* parBuffer, uint16_t parSizeToSend);

      // Reads the next frame into FBufferForPacket (channel byte first).
      // parSizeToRead is the caller's per-link state: 0 while waiting for a length,
      // else the length of the frame whose bytes have not all arrived; it starts at 0.
      // true with outSizeRead > 0: one frame; true with 0: wait for more bytes;
      // false: the link failed or announced a frame above the maximum.
      // Empty frames carry nothing and are skipped, so bytes behind them are read.
      bool ReceivePacket(IStreamInterface* parSocket, uint16_t& parSizeToRead, uint16_t& outSizeRead);

      // Encodes the message after its channel byte into one frame of at most
      // FTailleMaxPacket bytes. A message the encoder cannot fully write is refused
      // and logged, never sent cut short.
      template <class T>
      bool EncodeAndSendMessageTo(IStreamInterface* parSocket, uint8_t parChannel, const T& parMessage);
      // The header value ("Q" for u64, "I" for u32) followed by raw bytes, in one
      // frame limited only by the 16-bit length.
      template <class T>
      bool EncodeAndSendMessageWithDataTo(IStreamInterface* parSocket, uint8_t parChannel, const T& parMessage, const char* parData, unsigned parDataSize);

      // The frame of EncodeAndSendMessageWithDataTo, length field included, into
      // parOut (room for FrameSizeWithData bytes); the bytes written, or 0 (and a
      // log line) when the frame would be longer than parMaxFrameLength (channel
      // byte included).
      template <class T>
      static size_t EncodeMessageWithDataToFrame(uint8_t parChannel, const T& parMessage, const char* parData, unsigned parDataSize,
                                                 char* parOut, size_t parMaxFrameLength = MAX_FRAME_LENGTH);
      template <class T>
      static constexpr size_t FrameSizeWithData(unsigned parDataSize) noexcept { return 2 + 1 + sizeof(T) + size_t(parDataSize); }
      // The same frame alone in a shared block, to be sent to many links; null when refused.
      template <class T>
      static TSharedFramePtr EncodeMessageWithDataToSharedFrame(uint8_t parChannel, const T& parMessage, const char* parData, unsigned parDataSize,
                                                                size_t parMaxFrameLength = MAX_FRAME_LENGTH);
      // Sends shared frames as they are; each link holds the same bytes.
      bool SendSharedFrame(IStreamInterface* parSocket, const TSharedFramePtr& parFrame);

      const char* GetBufferForPacket() const noexcept { return FBufferForPacket; }
      size_t GetMaxPacketSize() const noexcept { return FTailleMaxPacket; }
      const THighPerformanceCounter& GetDateLastSend() const noexcept { return FDateLastSend; }
      void SetTrafficLogger(TNetworkTrafficLoggingBaseInterface* parLogger) noexcept { FNetworkTrafficLogger = parLogger; }

      size_t FTailleMaxPacket;
      char* FBufferForPacket;
      TNetworkTrafficLoggingBaseInterface* FNetworkTrafficLogger;
      THighPerformanceCounter FDateLastSend;

    private:
      // Null or closed socket: a counted warning with the given text and the channel.
      static bool CheckSocket_(IStreamInterface* parSocket, uint8_t parChannel, bool parWithData);
      static void LogRefusedSend_(uint8_t parChannel, const char* parReason, int parCode);
      // Writes a frame whose length field sits in the two bytes before parFrame.
      bool SendFrameWithRoomForLength_(IStreamInterface* parSocket, char* parFrame, uint16_t parSize);
    };

    template <class T>
    bool TPacketHelperBase::EncodeAndSendMessageTo(IStreamInterface* parSocket, uint8_t parChannel, const T& parMessage)
    {
      if (!CheckSocket_(parSocket, parChannel, false))
        return false;
      const size_t frameCapacity = FTailleMaxPacket < MAX_FRAME_LENGTH ? FTailleMaxPacket : MAX_FRAME_LENGTH;
      const size_t bytes = frameCapacity + 2;
      TStackLocal::TAllocation<char> buffer(bytes, KOV_STACKLOCAL_ALLOCA_IFP(bytes));
      TFixedBufferWriter writer(buffer.Data + 2, frameCapacity);
      const char channel = static_cast<char>(parChannel);
      int r = writer.write(&channel, 1);
      if (r == 0)
        r = EncodeMessage(writer, parMessage);
      if (r != 0)
      {
        LogRefusedSend_(parChannel, "the message does not fit in a frame or could not be encoded", r);
        return false;
      }
      return SendFrameWithRoomForLength_(parSocket, buffer.Data + 2, static_cast<uint16_t>(writer.Used()));
    }

    template <class T>
    bool TPacketHelperBase::EncodeAndSendMessageWithDataTo(IStreamInterface* parSocket, uint8_t parChannel, const T& parMessage, const char* parData, unsigned parDataSize)
    {
      static_assert(sizeof(T) == 8 || sizeof(T) == 4, "the header of a data frame is a u64 or a u32");
      if (!CheckSocket_(parSocket, parChannel, true))
        return false;
      // The length is checked before the buffer is taken, as the size comes from the caller.
      const size_t frameLength = size_t(1) + sizeof(T) + size_t(parDataSize);
      if (frameLength > MAX_FRAME_LENGTH)
      {
        LogRefusedSend_(parChannel, "the data does not fit in a frame", static_cast<int>(parDataSize));
        return false;
      }
      const size_t bytes = frameLength + 2;
      TStackLocal::TAllocation<char> buffer(bytes, KOV_STACKLOCAL_ALLOCA_IFP(bytes));
      if (EncodeMessageWithDataToFrame(parChannel, parMessage, parData, parDataSize, buffer.Data) == 0)
        return false;
      return SendFrameWithRoomForLength_(parSocket, buffer.Data + 2, static_cast<uint16_t>(frameLength));
    }

    template <class T>
    size_t TPacketHelperBase::EncodeMessageWithDataToFrame(uint8_t parChannel, const T& parMessage, const char* parData, unsigned parDataSize,
                                                           char* parOut, size_t parMaxFrameLength)
    {
      static_assert(sizeof(T) == 8 || sizeof(T) == 4, "the header of a data frame is a u64 or a u32");
      const size_t frameLength = size_t(1) + sizeof(T) + size_t(parDataSize);
      if (frameLength > parMaxFrameLength || frameLength > MAX_FRAME_LENGTH)
      {
        LogRefusedSend_(parChannel, "the data does not fit in a frame", static_cast<int>(parDataSize));
        return 0;
      }
      parOut[0] = static_cast<char>(frameLength >> 8);
      parOut[1] = static_cast<char>(frameLength);
      TFixedBufferWriter writer(parOut + 2, frameLength);
      const char channel = static_cast<char>(parChannel);
      int r = writer.write(&channel, 1);
      if (r == 0)
        r = EncodeMessage(writer, parMessage);
      if (r == 0 && parDataSize != 0)
        r = writer.write(parData, parDataSize);
      if (r != 0)
      {
        LogRefusedSend_(parChannel, "the message could not be encoded", r);
        return 0;
      }
      return frameLength + 2;
    }

    template <class T>
    TSharedFramePtr TPacketHelperBase::EncodeMessageWithDataToSharedFrame(uint8_t parChannel, const T& parMessage, const char* parData,
                                                                          unsigned parDataSize, size_t parMaxFrameLength)
    {
      if (size_t(1) + sizeof(T) + size_t(parDataSize) > parMaxFrameLength)
      {
        LogRefusedSend_(parChannel, "the data does not fit in a frame", static_cast<int>(parDataSize));
        return TSharedFramePtr();
      }
      TSharedFramePtr frame(TSharedFrame::Create(FrameSizeWithData<T>(parDataSize)));
      if (EncodeMessageWithDataToFrame(parChannel, parMessage, parData, parDataSize, reinterpret_cast<char*>(frame->Bytes()), parMaxFrameLength) == 0)
        return TSharedFramePtr();
      return frame;
    }
  }
}
