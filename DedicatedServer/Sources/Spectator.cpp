/*
 * Holds one spectator's connection: its KovNet id, its owner, a client link over its socket, when
 * it connected and which replay it follows. Frames it sends are ignored. A link error is logged,
 * and the owner then removes the spectator, which deletes it.
 */
#include "DedicatedServer/Headers/Spectator.h"

#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "KovNetworkBase/Headers/Sockets.h"

namespace Kovan
{
  namespace Dedicated
  {
    TSpectator::TSpectator(const Network::TKovNetId& parUserId, ISpectatorOwner* parOwner, Network::TBufferEventSocket* parSocket,
                           const sockaddr_storage& parPeerConnectionInfo, uint32_t parReplayId)
      : FMmsUserId(parUserId),
        FOwner(parOwner),
        FLink(*this, parSocket, parPeerConnectionInfo),
        FDateConnection(GetHighPerformanceCounter()),
        FReplayId(parReplayId)
    {
    }

    bool TSpectator::OnClientFrame(TClientLink&, const uint8_t*, uint16_t) { return false; }

    void TSpectator::OnClientFramingFailed(TClientLink&) {}

    void TSpectator::OnClientLinkError(TClientLink& parLink, short parWhat)
    {
      // The id is copied because RemoveSpectator deletes this object while the id is still needed.
      const Network::TKovNetId id = FMmsUserId;
      Network::NetworkLog(Network::LogSeverity::info,
                          ("Network error with obs " + id.ConvertToString() + " -> " + parLink.DescribeError(parWhat)).c_str());
      // Deletes this spectator.
      FOwner->RemoveSpectator(id);
    }

    TSpectator::~TSpectator() { CloseConnection(); }

    void TSpectator::SetSocket(Network::TBufferEventSocket* parSocket)
    {
      FLink.Reset(parSocket);
    }

    void TSpectator::CloseConnection() { SetSocket(nullptr); }

    bool TSpectator::IsConnected() const { return FLink.IsOpen(); }

    bool TSpectator::ShouldSendSpectatorData() const
    {
      // True once the seconds since connecting exceed FCurrentTickUpdate.
      return GetHighPerformanceDeltaTimeInSec(FDateConnection, GetHighPerformanceCounter()) > double(FCurrentTickUpdate);
    }
  }
}
