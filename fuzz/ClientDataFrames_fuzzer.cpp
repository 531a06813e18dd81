// A player's data frame body (channel 194) from outside bytes: the envelope,
// then whichever of the digest and the chat line it could hold. Whatever the
// bytes, the decoders stay inside them, and what decodes encodes back to the
// bytes it was read from (the unread ones aside).
#include <cstdint>
#include <cstring>

#include "DedicatedServerCommon/Headers/ClientDataFrames.h"
#include "fuzz/FuzzRequire.h"
#include "fuzz/FuzzStartup.h"

using Kovan::Fuzzing::Require;

namespace
{
  char gArea_[70000];
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* parData, size_t parSize)
{
  using namespace Kovan;
  using namespace Kovan::Dedicated;
  if (parSize > 65536)
    return 0;
  TClientDataEnvelope envelope;
  if (!DecodeClientDataEnvelope(parData, parSize, envelope))
  {
    Require(parSize < TClientDataEnvelope::HEADER_SIZE + 1);
    return 0;
  }
  Require(envelope.Payload == parData + TClientDataEnvelope::HEADER_SIZE && envelope.PayloadSize == parSize - TClientDataEnvelope::HEADER_SIZE);
  {
    Network::TFixedBufferWriter writer(gArea_, sizeof(gArea_));
    Require(EncodeClientDataEnvelope(writer, envelope.TargetSessionPlayerId, envelope.InnerChannel, envelope.Payload, envelope.PayloadSize) == 0);
    Require(writer.Used() == parSize && std::memcmp(gArea_, parData, parSize) == 0);
  }

  TClientTickDigest digest;
  if (DecodeClientTickDigest(envelope.Payload, envelope.PayloadSize, digest))
  {
    Network::TFixedBufferWriter writer(gArea_, sizeof(gArea_));
    Require(EncodeClientTickDigest(writer, digest) == 0 && writer.Used() == TClientTickDigest::PAYLOAD_SIZE);
    Require(std::memcmp(gArea_, envelope.Payload, 4) == 0 && std::memcmp(gArea_ + 8, envelope.Payload + 8, 16) == 0);
  }
  else
    Require(envelope.PayloadSize < TClientTickDigest::PAYLOAD_SIZE);

  TClientChatLine chat;
  if (DecodeClientChatLine(envelope.Payload, envelope.PayloadSize, chat))
  {
    Require(TClientChatLine::HEADER_SIZE + chat.Text.size() <= envelope.PayloadSize);
    Network::TFixedBufferWriter writer(gArea_, sizeof(gArea_));
    Require(EncodeClientChatLine(writer, chat) == 0 && writer.Used() == TClientChatLine::HEADER_SIZE + chat.Text.size());
    Require(std::memcmp(gArea_ + 4, envelope.Payload + 4, writer.Used() - 4) == 0);
  }
  else
    Require(chat.Text.size() == 0);
  return 0;
}
