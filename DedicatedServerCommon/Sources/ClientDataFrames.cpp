/*
 * Decodes and encodes the channel 194 envelope and its digest and chat payloads over raw byte
 * arrays. The envelope's target is big-endian and the inner fields are little-endian. The encoders
 * go through one write helper that skips empty blocks, and each returns the writer's first error.
 */
#include "DedicatedServerCommon/Headers/ClientDataFrames.h"

#include <cstring>

namespace Kovan
{
  namespace Dedicated
  {
    namespace
    {
      // Byte 0 is the least significant: 01 02 00 00 gives 0x0201 = 513.
      uint32_t ReadLittleEndianU32_(const uint8_t* parBytes)
      {
        return uint32_t(parBytes[0]) | (uint32_t(parBytes[1]) << 8) | (uint32_t(parBytes[2]) << 16) | (uint32_t(parBytes[3]) << 24);
      }

      // Returns 0 without calling the writer for an empty block, so an empty payload or text
      // writes nothing.
      int Write_(Network::IBufferWriter& parWriter, const void* parBytes, size_t parSize)
      {
        // The writer takes 32-bit sizes; nothing here comes near.
        return parSize == 0 ? 0 : parWriter.write(static_cast<const char*>(parBytes), static_cast<unsigned>(parSize));
      }
    }

    bool DecodeClientDataEnvelope(const uint8_t* parBody, size_t parSize, TClientDataEnvelope& outEnvelope)
    {
      // At least 6 bytes are needed, so a header with no payload is refused.
      if (parBody == nullptr || parSize < TClientDataEnvelope::HEADER_SIZE + 1)
        return false;
      // Most significant byte first: FF FF FF FF gives EVERY_PLAYER.
      outEnvelope.TargetSessionPlayerId = (uint32_t(parBody[0]) << 24) | (uint32_t(parBody[1]) << 16) | (uint32_t(parBody[2]) << 8) | uint32_t(parBody[3]);
      outEnvelope.InnerChannel = parBody[4];
      // A view into parBody, valid only while the caller's bytes live.
      outEnvelope.Payload = parBody + TClientDataEnvelope::HEADER_SIZE;
      outEnvelope.PayloadSize = parSize - TClientDataEnvelope::HEADER_SIZE;
      return true;
    }

    bool DecodeClientTickDigest(const uint8_t* parPayload, size_t parSize, TClientTickDigest& outDigest)
    {
      if (parPayload == nullptr || parSize < TClientTickDigest::PAYLOAD_SIZE)
        return false;
      // Bytes 4 to 7 are skipped and the digest is bytes 8 to 23; any bytes past 24 are not read
      // here.
      outDigest.Tick = ReadLittleEndianU32_(parPayload);
      std::memcpy(outDigest.Digest.Bytes, parPayload + 8, sizeof(outDigest.Digest.Bytes));
      return true;
    }

    bool DecodeClientChatLine(const uint8_t* parPayload, size_t parSize, TClientChatLine& outLine)
    {
      // Cleared first, so every failure returns an empty text.
      outLine.Text = estring();
      if (parPayload == nullptr || parSize < TClientChatLine::HEADER_SIZE)
        return false;
      const size_t length = size_t(parPayload[4]) | (size_t(parPayload[5]) << 8);
      // parSize is at least 6 here, so the subtraction cannot wrap; with parSize 10, a length of 5
      // fails because only 4 bytes follow the header.
      if (length > parSize - TClientChatLine::HEADER_SIZE)
        return false;
      outLine.Text = estring(reinterpret_cast<const char*>(parPayload + TClientChatLine::HEADER_SIZE), length);
      return true;
    }

    int EncodeClientDataEnvelope(Network::IBufferWriter& parWriter, uint32_t parTarget, uint8_t parInnerChannel, const void* parPayload,
                                 size_t parPayloadSize)
    {
      const uint8_t header[TClientDataEnvelope::HEADER_SIZE] = {uint8_t(parTarget >> 24), uint8_t(parTarget >> 16), uint8_t(parTarget >> 8),
                                                                 uint8_t(parTarget), parInnerChannel};
      if (const int error = Write_(parWriter, header, sizeof(header)))
        return error;
      return Write_(parWriter, parPayload, parPayloadSize);
    }

    int EncodeClientTickDigest(Network::IBufferWriter& parWriter, const TClientTickDigest& parDigest)
    {
      // Aggregate initialisation zeroes the remaining 20 bytes, which gives the zero filler at
      // bytes 4 to 7 before the digest is copied in.
      uint8_t bytes[TClientTickDigest::PAYLOAD_SIZE] = {uint8_t(parDigest.Tick), uint8_t(parDigest.Tick >> 8), uint8_t(parDigest.Tick >> 16),
                                                        uint8_t(parDigest.Tick >> 24)};
      std::memcpy(bytes + 8, parDigest.Digest.Bytes, sizeof(parDigest.Digest.Bytes));
      return Write_(parWriter, bytes, sizeof(bytes));
    }

    int EncodeClientChatLine(Network::IBufferWriter& parWriter, const TClientChatLine& parLine)
    {
      const size_t length = parLine.Text.size();
      // Refused before any byte is written, because the length field has only 16 bits.
      if (length > 0xFFFF)
        return -1;
      const uint8_t header[TClientChatLine::HEADER_SIZE] = {0, 0, 0, 0, uint8_t(length), uint8_t(length >> 8)};
      if (const int error = Write_(parWriter, header, sizeof(header)))
        return error;
      return Write_(parWriter, parLine.Text.c_str(), length);
    }
  }
}
