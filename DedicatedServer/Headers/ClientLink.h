// One client's connection as the session's parts see it: the socket, the
// peer's address, the state of the frame being received, and the socket's
// callbacks. A pending login, a player and a spectator each own one. Reading
// hands every whole frame (channel byte first) to the owner straight from the
// frame helper's buffer, with no copy; in discarding mode what arrives is read
// and thrown away so that no buffer grows, and only errors reach the owner.
// Releasing takes the socket out of its rate-limiting group, then closes and
// deletes it.
#pragma once
#include <sys/socket.h>

#include <cstdint>

#include "KovCore/Headers/KovString.h"

namespace Kovan
{
  namespace Network
  {
    class TBufferEventSocket;
    class TPacketHelperBase;
    class TRateLimitingGroup;
  }

  namespace Dedicated
  {
    class TClientLink;

    // What a client link tells the one it belongs to.
    class IClientLinkOwner
    {
    public:
      // One whole frame, channel byte first (parSize >= 1); the bytes stay valid
      // until the next read. False stops the reading: the owner, and the link
      // with it, may be gone by then.
      virtual bool OnClientFrame(TClientLink& parLink, const uint8_t* parFrame, uint16_t parSize) = 0;
      // The bytes could not be read as frames: the read failed, a length
      // announced more than the frame limit, or the link has no frame helper.
      virtual void OnClientFramingFailed(TClientLink& parLink) = 0;
      // The socket reported an error, a time-out or the peer's close (parWhat:
      // the event flags, for DescribeError), in either mode.
      virtual void OnClientLinkError(TClientLink& parLink, short parWhat) = 0;

    protected:
      ~IClientLinkOwner() = default;
    };

    class TClientLink
    {
    public:
      // Owns the socket from here on (null for none).
      TClientLink(IClientLinkOwner& parOwner, Network::TBufferEventSocket* parSocket, const sockaddr_storage& parPeer) noexcept;
      ~TClientLink();
      TClientLink(const TClientLink&) = delete;
      TClientLink& operator=(const TClientLink&) = delete;

      // The helper frames are read with (its buffer holds each frame while the owner handles it).
      void SetFrameHelper(Network::TPacketHelperBase* parHelper) noexcept { FFrameHelper = parHelper; }
      // The group the socket was put in; it is left on release.
      void SetRateLimitingGroup(Network::TRateLimitingGroup* parGroup) noexcept { FRateLimitingGroup = parGroup; }

      // From now on the socket's input is read as frames for the owner.
      void ReadFrames();
      // From now on the socket's input is read and thrown away.
      void DiscardInput();
      // What the read callback does: every whole frame waiting goes to the owner
      // until it says stop; nothing in discarding mode.
      void ReadAvailableFrames();

      // Out of the rate-limiting group now, and for good: the group may go
      // before the client closes.
      void LeaveRateLimitingGroup();
      // Out of the group, closed and deleted; a new frame starts. Nothing when there is no socket.
      void Release();
      // Releases the socket there was and owns this one; no callbacks are set on it.
      void Reset(Network::TBufferEventSocket* parSocket);
      // Gives up the socket without closing it (it goes to a new owner with its callbacks to set).
      Network::TBufferEventSocket* TakeSocket() noexcept;

      Network::TBufferEventSocket* GetSocket() const noexcept { return FSocket; }
      // Has a socket that is not closed.
      bool IsOpen() const;
      const sockaddr_storage& GetPeer() const noexcept { return FPeer; }
      // The peer's address and port as log lines print them.
      estring GetPeerText() const;
      // The peer's address without its port.
      estring GetPeerAddress() const;
      // The error flags of OnClientLinkError in words, for log lines.
      estring DescribeError(short parWhat) const;
      // The length of the frame whose bytes have not all arrived; 0 while a length is awaited.
      uint16_t GetPendingFrameSize() const noexcept { return FPendingFrameSize; }

    private:
      struct TCallbacks_;
      friend struct TCallbacks_;

      IClientLinkOwner& FOwner;
      Network::TBufferEventSocket* FSocket;
      sockaddr_storage FPeer;
      Network::TPacketHelperBase* FFrameHelper = nullptr;
      Network::TRateLimitingGroup* FRateLimitingGroup = nullptr;
      uint16_t FPendingFrameSize = 0;
      bool FDiscarding = false;
    };
  }
}
