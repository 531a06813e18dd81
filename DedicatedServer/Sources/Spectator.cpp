#include "DedicatedServer/Headers/Spectator.h"

#include "KovNetworkBase/Headers/Sockets.h"

namespace Kovan
{
  namespace Dedicated
  {
    TSpectator::TSpectator(const Network::TKovNetId& parUserId, ISpectatorOwner* parOwner, Network::TBufferEventSocket* parSocket,
                           const sockaddr_storage& parPeerConnectionInfo, uint32_t parReplayId)
      : FMmsUserId(parUserId),
        FSocketToUser(parSocket),
        FPeerConnectionInfo(parPeerConnectionInfo),
        FOwner(parOwner),
        FDateConnection(GetHighPerformanceCounter()),
        FReplayId(parReplayId)
    {
    }

    TSpectator::~TSpectator() { CloseConnection(); }

    void TSpectator::SetSocket(Network::TBufferEventSocket* parSocket)
    {
      if (FOwner != nullptr)
        FOwner->ReleaseSpectatorSocket(FSocketToUser);
      else
        Network::CloseAndDeleteSocket(FSocketToUser);
      FPacketSize = 0;
      FSocketToUser = parSocket;
    }

    void TSpectator::CloseConnection() { SetSocket(nullptr); }

    bool TSpectator::IsConnected() const { return FSocketToUser != nullptr && !FSocketToUser->IsClosed(); }

    bool TSpectator::ShouldSendSpectatorData() const
    {
      return GetHighPerformanceDeltaTimeInSec(FDateConnection, GetHighPerformanceCounter()) > double(FCurrentTickUpdate);
    }
  }
}
