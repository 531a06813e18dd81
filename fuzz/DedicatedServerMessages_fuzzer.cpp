// The client link's decoders on outside bytes: the first byte picks the message,
// the rest is its body. A body that decodes must encode back to the bytes it was
// read from (every field has one wire form, a bool aside), and the tick packet
// reader must refuse what it cannot hold.
#include <cstdint>
#include <cstring>

#include "DedicatedServerCommon/Headers/ActionsInOneTick.h"
#include "DedicatedServerCommon/Headers/DedicatedServerMessages.h"
#include "fuzz/FuzzStartup.h"
#include "fuzz/MessageRoundTrip.h"

using Kovan::Fuzzing::CheckRoundTrip;
using Kovan::Fuzzing::Require;

namespace
{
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
    Require(static_cast<bool>(again));
    Require(again->DataSize <= parSize && std::memcmp(again->Data(), parBody, again->DataSize) == 0);
  }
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
    case 0: CheckRoundTrip<TDedicatedServerInitConnectionMessage>(body, size); break;
    case 1: CheckRoundTrip<TDedicatedFinalizeConnectionMessage>(body, size); break;
    case 2: CheckRoundTrip<TDedicatedSystemMessage>(body, size); break;
    case 3: CheckRoundTrip<TDedicatedRequestSetServerVariable>(body, size); break;
    case 4: CheckRoundTrip<TDedicatedRequestUpdateClientSideGameProperty>(body, size); break;
    case 5: CheckRoundTrip<TDedicatedRequestUpdateClientSidePlayerProperty>(body, size); break;
    case 6: CheckRoundTrip<TDedicatedPlayerEventMessage>(body, size); break;
    case 7: CheckRoundTrip<TSpectatorEventMessage>(body, size); break;
    case 8: CheckRoundTrip<TDedicatedPlayerCommand>(body, size); break;
    case 9: CheckRoundTrip<TDedicatedStartGameMessage>(body, size); break;
    case 10: CheckRoundTrip<TDedicatedStateWillChangeMessage>(body, size); break;
    case 11: CheckRoundTrip<TDedicatedStateChangedMessage>(body, size); break;
    case 12: CheckRoundTrip<TDedicatedStatePlayerCommand>(body, size); break;
    case 13: CheckRoundTrip<TDedicatedUpdateClientPingValueMessage>(body, size); break;
    case 14: CheckRoundTrip<TWaitedUserListMessage>(body, size); break;
    case 15: CheckRoundTrip<TDedicatedVoidMessage>(body, size); break;
    default: TickPacket_(body, size); break;
  }
  return 0;
}
