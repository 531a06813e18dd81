// The spectators and their streams. A spectator joins the recording being made:
// refused with NotAvailable while there is none, with AlreadyInSession for an id
// already watching and with Full at the cap. Each processing pass sends every
// spectator at most one piece of what the spectator delay lets it see (a waiting
// message while the delay runs, the end of the stream once the recording is
// complete). A spectator is given up when it does not read (its unsent stream
// passes the backlog bound), a send to it fails, its recorder or its socket is
// gone, or its stream ended the session's time-out ago; a spectator that goes
// stops watching its recorder, and a finished recorder nobody watches is released.
#pragma once
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "DedicatedServer/Headers/Spectator.h"
#include "KovCore/Headers/KovPtr.h"
#include "KovCore/Headers/PerformanceContainers.h"
#include "KovCore/Headers/Timers.h"
#include "KovNetworkBase/Headers/KovNetId.h"

namespace Kovan
{
  namespace Network
  {
    class TBufferEventSocket;
    class TPacketHelperBase;
  }

  namespace Dedicated
  {
    class TDedicatedSessionReplays;

    // What the streams use of the session.
    struct ISpectatorStreamsHost
    {
      // Encodes the frames sent to clients; null: nothing is sent.
      virtual Network::TPacketHelperBase* GetSpectatorPacketHelper() const = 0;
      // The session's state, told to a spectator when it joins.
      virtual uint32_t GetSpectatorSessionStateType() const = 0;
      // Seconds a spectator may stay once its stream has ended.
      virtual uint32_t GetSpectatorTimeOutSec() const = 0;
      // Hooks up the socket of a spectator being linked (its callbacks and time-outs).
      virtual void AttachSpectatorSocket(TSpectator* parSpectator) = 0;

    protected:
      ~ISpectatorStreamsHost() = default;
    };

    class TSpectatorStreams final : public ISpectatorOwner
    {
    public:
      // The replay bytes of one streaming frame at most.
      static constexpr uint32_t SpectatorFrameDataMax = 4096 - 32;

      // Both outlive the streams.
      TSpectatorStreams(ISpectatorStreamsHost& parHost, TDedicatedSessionReplays& parReplays);
      ~TSpectatorStreams();
      TSpectatorStreams(const TSpectatorStreams&) = delete;
      TSpectatorStreams& operator=(const TSpectatorStreams&) = delete;

      // Links an admitted spectator to the current recording; the reason of a
      // refusal in outReason. The socket is owned from here when linked.
      bool LinkSpectator(Network::TBufferEventSocket* parSocket, const sockaddr_storage& parPeer, const Network::TKovNetId& parUserId,
                         uint32_t* outReason);
      // The streaming step of a processing pass: at most one piece per spectator.
      void SendClientDataPacketToSpectators(const THighPerformanceCounter& parNow);
      // Releases at most one finished recorder that nobody watches; true when one went.
      bool ClearUnusedReplays();
      void RemoveSpectator(Network::TKovNetId parUserId) override;

      const TSpectator* GetSpectator(const Network::TKovNetId& parUserId) const;
      size_t GetSpectatorCount() const noexcept { return FSpectators.size(); }
      // A place is free under the cap for one more spectator.
      bool CanAcceptNewObs() const noexcept { return FSpectators.size() < FMaxSpectators; }
      // The most spectators at once (the "max_spectators" flag unless set here).
      void SetMaxSpectators(uint32_t parMax) noexcept { FMaxSpectators = parMax; }
      uint32_t GetMaxSpectators() const noexcept { return FMaxSpectators; }
      // The unsent bytes past which a spectator is dropped (the "spectator_backlog_kib" flag unless set here).
      void SetSpectatorBacklogBytes(size_t parBytes) noexcept { FSpectatorBacklogBytes = parBytes; }
      size_t GetSpectatorBacklogBytes() const noexcept { return FSpectatorBacklogBytes; }

      static uint32_t MaxSpectatorsFromFlags_();
      static size_t SpectatorBacklogBytesFromFlags_();

    private:
      ISpectatorStreamsHost& FHost;
      TDedicatedSessionReplays& FReplays;
      TFastHashMap<Network::TKovNetId, scopedptr<TSpectator>> FSpectators;
      uint32_t FMaxSpectators = MaxSpectatorsFromFlags_();
      size_t FSpectatorBacklogBytes = SpectatorBacklogBytesFromFlags_();
    };
  }
}
