/*
 * Frames RCon packets on a byte stream: a little-endian 32-bit size, then that many bytes holding
 * a 32-bit id, a 32-bit type, the body and two zero terminators. TRConPacketReader takes one
 * packet per ReadNext call and keeps a size already consumed between calls. AppendRConPacket
 * writes the same layout, and AppendRConAnswer splits long text over several packets.
 */
#include "ServerTools/Headers/RConPacket.h"

#include <cstring>

#include "KovNetworkBase/Headers/SocketInterface.h"

namespace Kovan
{
  namespace ServerTools
  {
    namespace
    {
      uint32_t ReadU32LE_(const unsigned char* parBytes)
      {
        return uint32_t(parBytes[0]) | uint32_t(parBytes[1]) << 8 | uint32_t(parBytes[2]) << 16 | uint32_t(parBytes[3]) << 24;
      }

      void AppendU32LE_(evector<char>& outBytes, uint32_t parValue)
      {
        for (int i = 0; i < 4; ++i)
          outBytes.push_back(char((parValue >> (8 * i)) & 0xFF));
      }
    }

    // FSizeNextPacket is zero while the size header is unread, and otherwise holds a size already
    // taken off the stream, so a body arriving later is read without the header.
    TRConPacketReader::Result TRConPacketReader::ReadNext(Network::IStreamInterface& parStream, TRConPacket& outPacket)
    {
      if (FSizeNextPacket == 0)
      {
        if (parStream.Peek(4) != Network::SocketPeekResult::Available)
          return Result::NeedMore;
        unsigned char sizeBytes[4];
        if (parStream.Read(sizeBytes, 4) != 4)
          return Result::Invalid;
        const uint32_t size = ReadU32LE_(sizeBytes);
        // The range check also keeps the packet within the stack buffer below.
        if (size < RCON_MIN_PACKET_SIZE || size > RCON_MAX_PACKET_SIZE)
          return Result::Invalid;
        FSizeNextPacket = size;
      }
      if (parStream.Peek(FSizeNextPacket) != Network::SocketPeekResult::Available)
        return Result::NeedMore;

      unsigned char packet[RCON_MAX_PACKET_SIZE];
      const size_t size = FSizeNextPacket;
      // Cleared before the read, so even a failed read leaves the reader waiting for a new header.
      FSizeNextPacket = 0;
      if (parStream.Read(packet, size) != size)
        return Result::Invalid;
      outPacket.Id = ReadU32LE_(packet);
      outPacket.Type = ReadU32LE_(packet + 4);
      // The body runs to its first zero byte, within the packet; the last two bytes
      // are the terminators and never body, even when a peer sent other bytes there.
      const char* body = reinterpret_cast<const char*>(packet + 8);
      const size_t room = size - RCON_MIN_PACKET_SIZE;
      const void* zero = std::memchr(body, 0, room);
      const size_t bodySize = zero != nullptr ? size_t(static_cast<const char*>(zero) - body) : room;
      outPacket.Body = estring(body, bodySize);
      return Result::Packet;
    }

    void AppendRConPacket(evector<char>& outBytes, uint32_t parId, uint32_t parType, const char* parBody, size_t parBodySize)
    {
      AppendU32LE_(outBytes, uint32_t(parBodySize + RCON_MIN_PACKET_SIZE));
      AppendU32LE_(outBytes, parId);
      AppendU32LE_(outBytes, parType);
      for (size_t i = 0; i < parBodySize; ++i)
        outBytes.push_back(parBody[i]);
      outBytes.push_back('\0');
      outBytes.push_back('\0');
    }

    void AppendRConAnswer(evector<char>& outBytes, uint32_t parId, const estring& parText)
    {
      const char* text = parText.c_str();
      size_t left = parText.size();
      // A do-while, so empty text still sends one empty packet.
      do
      {
        size_t cut = left;
        if (cut > RCON_MAX_BODY_SIZE)
        {
          // It backs up at most three bytes over continuation bytes (top bits 10), so the next
          // packet starts on a character's first byte.
          cut = RCON_MAX_BODY_SIZE;
          // Never between the bytes of one character: clients decode each packet alone.
          while (cut > RCON_MAX_BODY_SIZE - 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
        }
        AppendRConPacket(outBytes, parId, RConPacketType::ResponseValue, text, cut);
        text += cut;
        left -= cut;
      } while (left > 0);
    }
  }
}
