// Packets of the remote console (the RCON protocol of Source-engine servers),
// both directions alike, every integer 32-bit little-endian:
//   size  u32  bytes after this field: id + type + body + 2, at least 10
//   id    u32  chosen by the client, echoed by the answers
//   type  u32  client: 3 authenticate, 2 execute, 0 end-of-answer probe;
//              server: 2 authentication answer, 0 answer text
//   body       text
//   2 zero bytes
#pragma once
#include <cstddef>
#include <cstdint>

#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/KovString.h"

namespace Kovan
{
  namespace Network
  {
    class IStreamInterface;
  }

  namespace ServerTools
  {
    namespace RConPacketType
    {
      enum Type : uint32_t
      {
        ResponseValue = 0,  // server: answer text; client: end-of-answer probe
        ExecCommand = 2,    // client
        AuthResponse = 2,   // server
        Auth = 3,           // client
      };
    }

    struct TRConPacket
    {
      uint32_t Id = 0;
      uint32_t Type = 0;
      estring Body;  // up to its first zero byte
    };

    constexpr uint32_t RCON_MIN_PACKET_SIZE = 10;    // size field of an empty body
    constexpr uint32_t RCON_MAX_PACKET_SIZE = 4096;  // largest size field accepted
    // The longest body of one outgoing packet (built in 4096 bytes).
    constexpr size_t RCON_MAX_BODY_SIZE = 4082;

    // Reads packets off a stream as their bytes arrive, remembering a size field
    // read before the rest of its packet.
    class TRConPacketReader
    {
    public:
      enum class Result
      {
        Packet,    // outPacket holds the next packet
        NeedMore,  // wait for more bytes
        Invalid,   // a size field out of bounds: drop the connection
      };
      Result ReadNext(Network::IStreamInterface& parStream, TRConPacket& outPacket);

    private:
      uint32_t FSizeNextPacket = 0;  // 0: the next thing to read is a size field
    };

    // One packet's bytes; the body must fit one packet.
    void AppendRConPacket(evector<char>& outBytes, uint32_t parId, uint32_t parType, const char* parBody, size_t parBodySize);
    // An answer text as type-0 packets with the same id: one packet, or several
    // when it is longer than a packet holds, cut between UTF-8 characters.
    void AppendRConAnswer(evector<char>& outBytes, uint32_t parId, const estring& parText);
  }
}
