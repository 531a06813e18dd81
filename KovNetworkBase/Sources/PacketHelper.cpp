/*
 * Sends and receives length-prefixed frames on stream sockets. Each frame is a two-byte length,
 * high byte first, followed by that many payload bytes, which may start with a channel byte. The
 * send paths either build the prefix in front of the payload and go through
 * SendFrameWithRoomForLength_, or write already-framed or raw bytes directly. Every successful
 * send reports its byte counts to the optional traffic logger and updates FDateLastSend.
 * ReceivePacket can be resumed: the caller keeps parSizeToRead between calls, and the payload
 * lands in the helper's single reusable buffer, which the next receive overwrites.
 */
#include "KovNetworkBase/Headers/PacketHelper.h"

#include <cstdio>
#include <cstring>

#include "KovCore/Headers/Allocation.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"

namespace Kovan
{
  namespace Network
  {
    // FDateLastSend starts at construction time and moves forward only on a successful send.
    TPacketHelperBase::TPacketHelperBase(size_t parTailleMaxPacket)
      : FTailleMaxPacket(parTailleMaxPacket),
        FBufferForPacket(nullptr),
        FNetworkTrafficLogger(nullptr),
        FDateLastSend(GetHighPerformanceCounter())
    {
      // A frame's length is 16 bits: no frame is ever larger than that.
      const size_t bytes = parTailleMaxPacket < MAX_FRAME_LENGTH ? parTailleMaxPacket : MAX_FRAME_LENGTH;
      // A maximum of zero is raised to one byte, so Malloc is never asked for an empty block.
      FBufferForPacket = static_cast<char*>(Malloc(bytes == 0 ? 1 : bytes));
      if (FBufferForPacket == nullptr)
        ThrowBadAlloc(bytes);
    }

    TPacketHelperBase::~TPacketHelperBase() { Free(FBufferForPacket); }

    // Returns true when the socket can take a write. Otherwise it logs a warning naming the
    // channel and whether data was attached, and returns false.
    bool TPacketHelperBase::CheckSocket_(IStreamInterface* parSocket, uint8_t parChannel, bool parWithData)
    {
      const char* what = nullptr;
      if (parSocket == nullptr)
        what = parWithData ? "Trying to send a packet with data to null socket in channel " : "Trying to send a packet to null socket in channel ";
      else if (parSocket->IsClosed())
        what = parWithData ? "Trying to send a packet with data to a closed socket in channel " : "Trying to send a packet to a closed socket in channel ";
      if (what == nullptr)
        return true;
      char line[128];
      // The 128 bytes hold the longest prefix plus a three-digit channel; snprintf truncates
      // rather than overflows.
      std::snprintf(line, sizeof(line), "%s%u", what, unsigned(parChannel));
      NetworkLog(LogSeverity::warn, line);
      return false;
    }

    void TPacketHelperBase::LogRefusedSend_(uint8_t parChannel, const char* parReason, int parCode)
    {
      char line[192];
      std::snprintf(line, sizeof(line), "Refusing to send a packet in channel %u (reason : %s, code %d)", unsigned(parChannel), parReason, parCode);
      NetworkLog(LogSeverity::warn, line);
    }

    // Precondition: the two bytes just before parFrame are free bytes of the same buffer. The
    // length is written there so that prefix and payload go out in one Write. For example, parSize
    // 300 writes 0x01 then 0x2C. The logger gets the prefix and the payload as two separate
    // counts.
    bool TPacketHelperBase::SendFrameWithRoomForLength_(IStreamInterface* parSocket, char* parFrame, uint16_t parSize)
    {
      parFrame[-2] = static_cast<char>(parSize >> 8);
      parFrame[-1] = static_cast<char>(parSize);
      if (!parSocket->Write(parFrame - 2, size_t(parSize) + 2))
        return false;
      if (FNetworkTrafficLogger != nullptr)
      {
        FNetworkTrafficLogger->OnBytesSent(parSocket, 2);
        FNetworkTrafficLogger->OnBytesSent(parSocket, parSize);
      }
      FDateLastSend = GetHighPerformanceCounter();
      return true;
    }

    // A shared frame already carries its length prefix, so byte 2 is its channel. Frames under
    // three bytes have no channel and are refused. The frame is logged as one count that includes
    // the prefix.
    bool TPacketHelperBase::SendSharedFrame(IStreamInterface* parSocket, const TSharedFramePtr& parFrame)
    {
      if (!parFrame || parFrame->Size() < 3)
        return false;
      if (!CheckSocket_(parSocket, parFrame->Bytes()[2], true))
        return false;
      if (!parSocket->WriteShared(*parFrame.Get()))
        return false;
      if (FNetworkTrafficLogger != nullptr)
        FNetworkTrafficLogger->OnBytesSent(parSocket, parFrame->Size());
      FDateLastSend = GetHighPerformanceCounter();
      return true;
    }

    bool TPacketHelperBase::SendPacket(IStreamInterface* parSocket, const char* parPacket, uint16_t parSize)
    {
      const size_t bytes = size_t(parSize) + 2;
      // The scratch frame has two spare bytes in front for SendFrameWithRoomForLength_ to fill. A
      // zero-size packet sends just the prefix 00 00 and skips memcpy.
      TStackLocal::TAllocation<char> frame(bytes, KOV_STACKLOCAL_ALLOCA_IFP(bytes));
      if (parSize != 0)
        std::memcpy(frame.Data + 2, parPacket, parSize);
      return SendFrameWithRoomForLength_(parSocket, frame.Data + 2, parSize);
    }

    // Writes the bytes exactly as given, with no prefix, so the caller must have framed them
    // already.
    bool TPacketHelperBase::SendPacketWithoutSize(IStreamInterface* parSocket, const char* parPacket, uint16_t parSize)
    {
      if (!parSocket->Write(parPacket, parSize))
        return false;
      if (FNetworkTrafficLogger != nullptr)
        FNetworkTrafficLogger->OnBytesSent(parSocket, parSize);
      FDateLastSend = GetHighPerformanceCounter();
      return true;
    }

    bool TPacketHelperBase::SendEncodedDataTo(IStreamInterface* parSocket, const char* parBuffer, uint16_t parSizeToSend)
    {
      return SendPacket(parSocket, parBuffer, parSizeToSend);
    }

    bool TPacketHelperBase::SendEncodedDataTo(IStreamInterface* parSocket, uint8_t parChannel, const char* parBuffer, uint16_t parSizeToSend)
    {
      // The length counts the channel byte and is computed in size_t, so 65535 data bytes give
      // 65536 rather than wrapping to 0 before the check. For example, 10 bytes of data build a
      // 13-byte buffer: 00 0B, then the channel, then the data.
      const size_t frameLength = size_t(parSizeToSend) + 1;
      if (frameLength > MAX_FRAME_LENGTH)
      {
        LogRefusedSend_(parChannel, "the data does not fit in a frame", parSizeToSend);
        return false;
      }
      const size_t bytes = frameLength + 2;
      TStackLocal::TAllocation<char> frame(bytes, KOV_STACKLOCAL_ALLOCA_IFP(bytes));
      frame.Data[2] = static_cast<char>(parChannel);
      if (parSizeToSend != 0)
        std::memcpy(frame.Data + 3, parBuffer, parSizeToSend);
      return SendFrameWithRoomForLength_(parSocket, frame.Data + 2, static_cast<uint16_t>(frameLength));
    }

    // Returns false only when the stream is closed, fails, or announces an over-long frame.
    // Returning true with outSizeRead 0 means not enough bytes have arrived yet, and the call
    // should be repeated with the same parSizeToRead. A parSizeToRead of 0 means the length prefix
    // has not been read yet.
    bool TPacketHelperBase::ReceivePacket(IStreamInterface* parSocket, uint16_t& parSizeToRead, uint16_t& outSizeRead)
    {
      outSizeRead = 0;
      while (parSizeToRead == 0)
      {
        // Peek checks that both prefix bytes are present without consuming them, so a half-arrived
        // prefix stays in the stream for the next call.
        const SocketPeekResult::Type peeked = parSocket->Peek(2);
        if (peeked == SocketPeekResult::Blocked)
          return true;
        if (peeked != SocketPeekResult::Available)
          return false;
        char lengthBytes[2];
        if (parSocket->Read(lengthBytes, 2) != 2)
          return false;
        TFixedBufferReader reader(lengthBytes, 2);
        uint16_t length = 0;
        if (Unpack(reader, "H", &length) != 0)
          return false;
        // A length over the configured maximum makes the call fail instead of being read into
        // FBufferForPacket.
        if (length > FTailleMaxPacket)
          return false;
        // A zero length leaves parSizeToRead at 0, so the loop moves on to the next prefix: empty
        // frames are consumed and never reported.
        parSizeToRead = length;
      }
      // Once known, the length stays in parSizeToRead, and a call made while the payload is still
      // short resumes here. For example, the peer sends 00 05 and only 3 bytes: the first call
      // stores 5 and returns true with 0 read. After the last 2 bytes arrive, the next call reads
      // all 5 into FBufferForPacket.
      const SocketPeekResult::Type peeked = parSocket->Peek(parSizeToRead);
      if (peeked == SocketPeekResult::Blocked)
        return true;
      if (peeked != SocketPeekResult::Available)
        return false;
      const size_t read = parSocket->Read(FBufferForPacket, parSizeToRead);
      if (read != parSizeToRead)
        return false;
      outSizeRead = static_cast<uint16_t>(read);
      if (FNetworkTrafficLogger != nullptr)
        FNetworkTrafficLogger->OnBytesReceived(parSocket, read + 2);
      // Reset so that the next call starts on a new prefix.
      parSizeToRead = 0;
      return true;
    }
  }
}
