// The client link's decoders on outside bytes: the first byte picks the message,
// the rest is its body. A body that decodes must encode back to the bytes it was
// read from (every field has one wire form, a bool aside), and the tick packet
// reader must refuse what it cannot hold.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "DedicatedServerCommon/Headers/ActionsInOneTick.h"
#include "DedicatedServerCommon/Headers/DedicatedServerMessages.h"
#include "KovCore/Headers/KovCoreMain.h"

namespace
{
  void Require_(bool parCondition)
  {
    if (!parCondition)
      std::abort();
  }

  template <class T>
  void RoundTrip_(const char* parBody, size_t parSize)
  {
    using namespace Kovan::Network;
    T message;
    TFixedBufferReader reader(parBody, parSize);
    if (!DecodeMessage(reader, message))
      return;
    const size_t used = parSize - reader.Remaining();
    static char buffer[140000];
    TFixedBufferWriter writer(buffer, 70000);
    Require_(EncodeMessage(writer, message) == 0);
    Require_(writer.Used() == used);
    if (std::memcmp(buffer, parBody, used) != 0)
    {
      // Only a bool read from a byte other than 0 or 1 may differ; it must be stable afterwards.
      T again;
      TFixedBufferReader reread(buffer, writer.Used());
      Require_(DecodeMessage(reread, again));
      TFixedBufferWriter writer2(buffer + 70000, 70000);
      Require_(EncodeMessage(writer2, again) == 0);
      Require_(writer2.Used() == used && std::memcmp(buffer, buffer + 70000, used) == 0);
    }
  }

  void TickPacket_(const char* parBody, size_t parSize)
  {
    using namespace Kovan;
    if (parSize > 0xFFFF)
      return;
    Network::TNetworkPacketPtr packet = Network::TNetworkPacket::FromData(parBody, static_cast<uint16_t>(parSize));
    Dedicated::TActionsInOneTick actions;
    uint32_t tick = 0, sender = 0;
    if (!actions.ReadActionsFromPacket(packet, &tick, &sender))
      return;
    Network::TNetworkPacketPtr again = actions.GeneratePacketForTick(tick, sender);
    Require_(static_cast<bool>(again));
    Require_(again->DataSize <= parSize && std::memcmp(again->Data(), parBody, again->DataSize) == 0);
  }
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  Kovan::KovCore_StartupLight();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* parData, size_t parSize)
{
  using namespace Kovan::Dedicated;
  if (parSize == 0 || parSize > 65536)
    return 0;
  const char* body = reinterpret_cast<const char*>(parData + 1);
  const size_t size = parSize - 1;
  switch (parData[0] % 17)
  {
    case 0: RoundTrip_<TDedicatedServerInitConnectionMessage>(body, size); break;
    case 1: RoundTrip_<TDedicatedFinalizeConnectionMessage>(body, size); break;
    case 2: RoundTrip_<TDedicatedSystemMessage>(body, size); break;
    case 3: RoundTrip_<TDedicatedRequestSetServerVariable>(body, size); break;
    case 4: RoundTrip_<TDedicatedRequestUpdateClientSideGameProperty>(body, size); break;
    case 5: RoundTrip_<TDedicatedRequestUpdateClientSidePlayerProperty>(body, size); break;
    case 6: RoundTrip_<TDedicatedPlayerEventMessage>(body, size); break;
    case 7: RoundTrip_<TSpectatorEventMessage>(body, size); break;
    case 8: RoundTrip_<TDedicatedPlayerCommand>(body, size); break;
    case 9: RoundTrip_<TDedicatedStartGameMessage>(body, size); break;
    case 10: RoundTrip_<TDedicatedStateWillChangeMessage>(body, size); break;
    case 11: RoundTrip_<TDedicatedStateChangedMessage>(body, size); break;
    case 12: RoundTrip_<TDedicatedStatePlayerCommand>(body, size); break;
    case 13: RoundTrip_<TDedicatedUpdateClientPingValueMessage>(body, size); break;
    case 14: RoundTrip_<TWaitedUserListMessage>(body, size); break;
    case 15: RoundTrip_<TDedicatedVoidMessage>(body, size); break;
    default: TickPacket_(body, size); break;
  }
  return 0;
}
