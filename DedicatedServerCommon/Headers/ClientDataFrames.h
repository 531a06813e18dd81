// The codec of a player's data frames (channel 194, client to server) and of
// the two inner payloads the server reads. The envelope's target is big-endian
// like every message body; the inner payload is raw data in the sender's
// little-endian order, relayed to the other players as it came:
//   envelope: u32 target (0xFFFFFFFF: every player), u8 inner channel, payload (at least 1 byte)
//   digest (103): u32 tick, 4 bytes not read, 16-byte MD5 digest; anything after it is relayed unread
//   chat (101): 4 bytes not read, u16 text length, the text (UTF-8, no terminator)
// The decoders read views of the caller's bytes and never read past parSize.
#pragma once
#include <cstddef>
#include <cstdint>

#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/MD5.h"
#include "KovNetworkBase/Headers/NetworkPacking.h"

namespace Kovan
{
  namespace Dedicated
  {
    struct TClientDataEnvelope
    {
      static constexpr size_t HEADER_SIZE = 5;            // target and inner channel
      static constexpr uint32_t EVERY_PLAYER = 0xFFFFFFFFu;
      uint32_t TargetSessionPlayerId = 0;                 // 4 bytes, big-endian
      uint8_t InnerChannel = 0;                           // 1 byte
      const uint8_t* Payload = nullptr;                   // the rest of the body, in the caller's bytes
      size_t PayloadSize = 0;
    };

    struct TClientTickDigest
    {
      static constexpr size_t PAYLOAD_SIZE = 24;
      uint32_t Tick = 0;  // 4 bytes, little-endian
      MD5Digest Digest;   // 16 bytes at offset 8
    };

    struct TClientChatLine
    {
      static constexpr size_t HEADER_SIZE = 6;
      estring Text;  // u16 little-endian length at offset 4, then the bytes
    };

    // The body of a frame after its channel byte; false when it is shorter than
    // the header and one payload byte.
    bool DecodeClientDataEnvelope(const uint8_t* parBody, size_t parSize, TClientDataEnvelope& outEnvelope);
    // False when the payload is shorter than 24 bytes.
    bool DecodeClientTickDigest(const uint8_t* parPayload, size_t parSize, TClientTickDigest& outDigest);
    // False, and the text left empty, when the payload is shorter than its
    // header or than the length it announces.
    bool DecodeClientChatLine(const uint8_t* parPayload, size_t parSize, TClientChatLine& outLine);

    // What a client writes, for tests and peers: 0 on success, the writer's error otherwise.
    int EncodeClientDataEnvelope(Network::IBufferWriter& parWriter, uint32_t parTarget, uint8_t parInnerChannel, const void* parPayload,
                                 size_t parPayloadSize);
    // The unread bytes are written as zeros.
    int EncodeClientTickDigest(Network::IBufferWriter& parWriter, const TClientTickDigest& parDigest);
    // A text longer than 65535 bytes is refused (-1).
    int EncodeClientChatLine(Network::IBufferWriter& parWriter, const TClientChatLine& parLine);
  }
}
