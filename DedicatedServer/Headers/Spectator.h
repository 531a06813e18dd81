// A spectator: a client that joined to watch. It is not a user of the session,
// gets no session messages, and what it sends is read and thrown away. It is
// streamed the recording it joined on, held back by the spectator delay.
#pragma once
#include <sys/socket.h>

#include <cstdint>

#include "DedicatedServer/Headers/ClientLink.h"
#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/Timers.h"
#include "KovNetworkBase/Headers/KovNetId.h"

namespace Kovan
{
  namespace Network
  {
    class TBufferEventSocket;
  }

  namespace Dedicated
  {
    // What a spectator asks of whoever holds it.
    struct ISpectatorOwner
    {
      // Its connection is lost: the spectator is removed and deleted.
      virtual void RemoveSpectator(Network::TKovNetId parUserId) = 0;

    protected:
      ~ISpectatorOwner() = default;
    };

    class TSpectator : public IClientLinkOwner
    {
    public:
      // Owns the socket from here on; watches the recorder under parReplayId.
      TSpectator(const Network::TKovNetId& parUserId, ISpectatorOwner* parOwner, Network::TBufferEventSocket* parSocket,
                 const sockaddr_storage& parPeerConnectionInfo, uint32_t parReplayId);
      virtual ~TSpectator();
      TSpectator(const TSpectator&) = delete;
      TSpectator& operator=(const TSpectator&) = delete;

      // Has the owner release the socket there was, then takes this one.
      void SetSocket(Network::TBufferEventSocket* parSocket);
      void CloseConnection();
      bool IsConnected() const;
      // True on every processing pass after the moment of connection.
      bool ShouldSendSpectatorData() const;
      Network::TBufferEventSocket* GetSocket() const noexcept { return FLink.GetSocket(); }
      TClientLink& GetLink() noexcept { return FLink; }

      // Its input is only ever discarded; a link error ends the spectator.
      bool OnClientFrame(TClientLink& parLink, const uint8_t* parFrame, uint16_t parSize) override;
      void OnClientFramingFailed(TClientLink& parLink) override;
      void OnClientLinkError(TClientLink& parLink, short parWhat) override;

      const Network::TKovNetId FMmsUserId;
      ISpectatorOwner* FOwner;
      TClientLink FLink;
      estring FGameVersion;
      THighPerformanceCounter FDateConnection;
      uint32_t FCurrentTickUpdate = 0;
      uint32_t FSpectatorReplayPosition = 0;  // replay bytes handed to the socket so far
      uint32_t FReplayId;
      bool FStreamEnded = false;
      THighPerformanceCounter FDateStreamEnded;  // when the end of the stream was sent
    };
  }
}
