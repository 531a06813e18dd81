/*
 * Wraps one client's buffer-event socket and peer address, reads framed packets from it and hands
 * each one to its owner. ReadFrames and DiscardInput swap the socket's read callback between
 * framing and throwing input away. The static callbacks in TCallbacks_ find the link again through
 * the socket's user data. Framing failures, frames and socket errors all go back to the
 * IClientLinkOwner. Release closes the socket and leaves any rate-limiting group, TakeSocket hands
 * the socket out without closing it, and Reset closes the old socket before taking a new one.
 */
#include "DedicatedServer/Headers/ClientLink.h"

#include "KovNetworkBase/Headers/PacketHelper.h"
#include "KovNetworkBase/Headers/SocketManager.h"
#include "KovNetworkBase/Headers/Sockets.h"

namespace Kovan
{
  namespace Dedicated
  {
    struct TClientLink::TCallbacks_
    {
      static void Read(bufferevent*, void* parLink) { static_cast<TClientLink*>(parLink)->ReadAvailableFrames(); }

      static void Discard(bufferevent*, void* parLink)
      {
        TClientLink* link = static_cast<TClientLink*>(parLink);
        if (link->FSocket != nullptr)
          link->FSocket->DiscardInput();
      }

      static void Error(bufferevent*, short parWhat, void* parLink)
      {
        TClientLink* link = static_cast<TClientLink*>(parLink);
        link->FOwner.OnClientLinkError(*link, parWhat);
      }

      // A link without a socket gets no callbacks. The write callback is cleared, so only reads
      // and errors are reported.
      static void Set(TClientLink& parLink, Network::TBufferEventDataCallback parRead)
      {
        Network::TBufferEventSocket* socket = parLink.FSocket;
        if (socket == nullptr)
          return;
        socket->SetReadCallback(parRead);
        socket->SetWriteCallback(nullptr);
        socket->SetErrorCallback(&Error);
        socket->SetDataToGet(&parLink);
        socket->ActualizeCallbacks();
      }
    };

    TClientLink::TClientLink(IClientLinkOwner& parOwner, Network::TBufferEventSocket* parSocket, const sockaddr_storage& parPeer) noexcept
      : FOwner(parOwner), FSocket(parSocket), FPeer(parPeer)
    {
    }

    TClientLink::~TClientLink() { Release(); }

    void TClientLink::ReadFrames()
    {
      // Cleared before the switch so that the read loop is allowed to run again.
      FDiscarding = false;
      TCallbacks_::Set(*this, &TCallbacks_::Read);
    }

    void TClientLink::DiscardInput()
    {
      FDiscarding = true;
      TCallbacks_::Set(*this, &TCallbacks_::Discard);
    }

    void TClientLink::ReadAvailableFrames()
    {
      for (;;)
      {
        // Checked on every pass, since the owner's frame handler may have released the socket or
        // switched to discarding.
        if (FSocket == nullptr || FDiscarding)
          return;
        uint16_t size = 0;
        if (FFrameHelper == nullptr || !FFrameHelper->ReceivePacket(FSocket, FPendingFrameSize, size))
        {
          FOwner.OnClientFramingFailed(*this);
          return;
        }
        // A size of 0 means no frame is ready yet; reading resumes on the next read callback.
        if (size == 0)
          return;
        // The owner may end itself and this link: nothing of it is touched after a stop.
        if (!FOwner.OnClientFrame(*this, reinterpret_cast<const uint8_t*>(FFrameHelper->GetBufferForPacket()), size))
          return;
      }
    }

    void TClientLink::LeaveRateLimitingGroup()
    {
      if (FRateLimitingGroup != nullptr && FSocket != nullptr)
        FRateLimitingGroup->RemoveConnectionFromRateLimiting(FSocket);
      FRateLimitingGroup = nullptr;
    }

    void TClientLink::Release()
    {
      if (FSocket != nullptr && FRateLimitingGroup != nullptr)
        FRateLimitingGroup->RemoveConnectionFromRateLimiting(FSocket);
      Network::CloseAndDeleteSocket(FSocket);
      // Reset along with the socket, so a new socket never starts with a half-read frame size.
      FPendingFrameSize = 0;
      FDiscarding = false;
    }

    void TClientLink::Reset(Network::TBufferEventSocket* parSocket)
    {
      Release();
      FSocket = parSocket;
    }

    Network::TBufferEventSocket* TClientLink::TakeSocket() noexcept
    {
      Network::TBufferEventSocket* socket = FSocket;
      // Ownership passes to the caller, so Release and the destructor no longer close this socket.
      FSocket = nullptr;
      FPendingFrameSize = 0;
      return socket;
    }

    bool TClientLink::IsOpen() const { return FSocket != nullptr && !FSocket->IsClosed(); }

    estring TClientLink::GetPeerText() const { return Network::FormatConnectionInfoWithPeerInfo(FPeer); }

    estring TClientLink::GetPeerAddress() const { return Network::FormatConnectionInfoWithPeerInfoWithoutPort(FPeer); }

    estring TClientLink::DescribeError(short parWhat) const
    {
      // Passes a null buffer event when the link has no socket.
      return Network::LogBufferEventErrors(FSocket != nullptr ? FSocket->GetBufferEvent() : nullptr, parWhat, 0);
    }
  }
}
