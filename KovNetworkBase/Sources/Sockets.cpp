/*
 * Wraps POSIX descriptors as socket objects: TNativeSocket for byte streams, with a receive buffer
 * and a bounded queue of unsent bytes, TUdpSocket for datagrams, plus helpers that turn addresses,
 * numbers and error codes into text. Both socket types register with their manager when built and
 * leave its books before their descriptor is closed; Close runs again from the destructor and
 * returns early on a closed socket. TNativeSocket's Peek and Read fill FBuffer by recv up to the
 * requested count. Its Write sends directly when nothing waits, queues the rest, and arms a
 * libevent write event on the manager's event base so that OnWritable_ flushes the queue once the
 * descriptor takes more.
 */
#include "KovNetworkBase/Headers/Sockets.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "KovNetworkBase/Headers/SocketManager.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"

// Passes straight through to inet_ntop, which returns dst, or null when the text does not fit or
// the family is unknown.
const char* kovan_inet_ntop(int af, const void* src, char* dst, unsigned size) { return inet_ntop(af, src, dst, size); }

namespace Kovan
{
  namespace Network
  {
    namespace
    {
      // EINTR counts with the would-block codes, so an interrupted call is retried later rather
      // than treated as a failure.
      bool WouldBlock_(int parError) { return parError == EAGAIN || parError == EWOULDBLOCK || parError == EINTR; }

      void LogInfo_(const estring& parText) { NetworkLog(LogSeverity::info, parText.c_str()); }

      void LogReceiveError_(int parError)
      {
        LogInfo_(estring("TPacketHelperBase::CheckIfProblemDuringReceiving() -> error while recv data (") + GetErrorAsString(parError) + ")");
      }

      void LogConnectionClosed_() { LogInfo_(estring("TPacketHelperBase::CheckIfProblemDuringReceiving() -> connection closed")); }

      // The descriptor sockets' lifetime in their manager's books: registered when
      // made, taken out before the descriptor is closed.
      void RegisterDescriptorSocket_(ISocketInterface* parSocket, TSocketInterfaceManager* parManager)
      {
        if (parManager != nullptr)
          parManager->RegisterSocketInterface(parSocket);
      }

      // The manager drops the socket before the descriptor is closed, and the caller's descriptor
      // is then set to INVALID_SOCKET_DESCRIPTOR.
      void CloseDescriptorSocket_(ISocketInterface* parSocket, SOCKET& ioDescriptor, TSocketInterfaceManager* parManager)
      {
        if (parManager != nullptr)
          parManager->FreeSocketInterface(parSocket);
        ::close(ioDescriptor);
        ioDescriptor = INVALID_SOCKET_DESCRIPTOR;
      }

      estring DecimalText_(unsigned long long parValue)
      {
        // 24 bytes hold the 20 digits of the largest 64-bit value plus the terminator.
        char text[24];
        std::snprintf(text, sizeof(text), "%llu", parValue);
        return estring(text);
      }

      // Address text and port of a peer; false for a family other than IPv4 and IPv6.
      bool AddressText_(const sockaddr_storage& parAddress, char (&outText)[46], uint16_t& outPort)
      {
        // outText's 46 bytes match INET6_ADDRSTRLEN, the longest IPv6 text, so both conversions
        // fit.
        if (parAddress.ss_family == AF_INET)
        {
          const sockaddr_in& in = reinterpret_cast<const sockaddr_in&>(parAddress);
          kovan_inet_ntop(AF_INET, &in.sin_addr, outText, sizeof(outText));
          outPort = ntohs(in.sin_port);
          return true;
        }
        if (parAddress.ss_family == AF_INET6)
        {
          const sockaddr_in6& in6 = reinterpret_cast<const sockaddr_in6&>(parAddress);
          kovan_inet_ntop(AF_INET6, &in6.sin6_addr, outText, sizeof(outText));
          outPort = ntohs(in6.sin6_port);
          return true;
        }
        return false;
      }
    }

    // ---- TNativeSocket

    TNativeSocket::TNativeSocket(SOCKET parSocket, TSocketInterfaceManager* parManager)
      : FPositionInBuffer(0), FSocket(parSocket), FManager(parManager), FWriteEvent(nullptr)
    {
      // A null manager skips registration, and WatchWritableIFN_ then never arms a write event.
      RegisterDescriptorSocket_(this, FManager);
    }

    TNativeSocket::~TNativeSocket() { Close(); }

    void TNativeSocket::Close()
    {
      if (IsClosed())
        return;
      if (FWriteEvent != nullptr)
      {
        // The write event is freed before the descriptor is closed, so libevent stops watching
        // that number.
        event_free(FWriteEvent);
        FWriteEvent = nullptr;
      }
      CloseDescriptorSocket_(this, FSocket, FManager);
      FPendingOutput.clear();
    }

    // The event is made once, lazily, without EV_PERSIST, so it fires once per add; the
    // event_pending check keeps it from being added twice. Nothing happens when the queue is empty
    // or there is no event base.
    void TNativeSocket::WatchWritableIFN_()
    {
      event_base* base = FManager != nullptr ? FManager->GetEventBase() : nullptr;
      if (FPendingOutput.empty() || base == nullptr)
        return;
      if (FWriteEvent == nullptr)
        FWriteEvent = event_new(base, FSocket, EV_WRITE, &TNativeSocket::OnWritable_, this);
      if (FWriteEvent != nullptr && event_pending(FWriteEvent, EV_WRITE, nullptr) == 0)
        event_add(FWriteEvent, nullptr);
    }

    // Because the write event is one-shot, a partial flush re-arms it here; once the queue is
    // empty, WatchWritableIFN_ returns without adding it.
    void TNativeSocket::OnWritable_(int, short, void* parSocket)
    {
      TNativeSocket* socket = static_cast<TNativeSocket*>(parSocket);
      // A failed descriptor stays writable: its bytes are dropped rather than
      // watched again, and the next Write reports the failure.
      if (!socket->FlushPendingOutput())
      {
        socket->FPendingOutput.clear();
        return;
      }
      socket->WatchWritableIFN_();
    }

    // Calls recv until FBuffer holds nbBytes. It returns the count held, which is fewer at the end
    // of the stream, or -1 on a receive error with that errno in outErrorCode.
    ptrdiff_t TNativeSocket::FillInternalBuffer(size_t nbBytes, int& outErrorCode)
    {
      // When enough is already held, no recv is made, and the result is nbBytes even if more bytes
      // are held.
      if (FPositionInBuffer >= nbBytes)
        return static_cast<ptrdiff_t>(nbBytes);
      while (FPositionInBuffer < nbBytes)
      {
        const ssize_t got = ::recv(FSocket, FBuffer + FPositionInBuffer, nbBytes - FPositionInBuffer, 0);
        outErrorCode = errno;
        // The peer closed: whatever is held so far is returned. Example: 3 held, 10 asked, recv
        // returns 0, and the result is 3.
        if (got == 0)
          return static_cast<ptrdiff_t>(FPositionInBuffer);
        if (got < 0)
          return -1;
        FPositionInBuffer += static_cast<size_t>(got);
      }
      return static_cast<ptrdiff_t>(FPositionInBuffer);
    }

    // Available when nbBytes are held, which stay in FBuffer for Read; Blocked when the descriptor
    // has no more for now; Error for a closed socket, a request beyond BUFFER_SIZE, a receive
    // failure or an end of stream with nothing held.
    SocketPeekResult::Type TNativeSocket::Peek(size_t nbBytes)
    {
      if (IsClosed() || nbBytes > BUFFER_SIZE)
        return SocketPeekResult::Error;
      int error = 0;
      const ptrdiff_t held = FillInternalBuffer(nbBytes, error);
      if (held < 0)
      {
        if (WouldBlock_(error))
          return SocketPeekResult::Blocked;
        LogReceiveError_(error);
        FPositionInBuffer = 0;
        return SocketPeekResult::Error;
      }
      // Zero is returned only for an end of stream with an empty buffer; a close after partial
      // data returns a positive count and ends as Blocked.
      if (held == 0 && nbBytes != 0)
      {
        LogConnectionClosed_();
        FPositionInBuffer = 0;
        return SocketPeekResult::Error;
      }
      return FPositionInBuffer >= nbBytes ? SocketPeekResult::Available : SocketPeekResult::Blocked;
    }

    size_t TNativeSocket::Read(void* buffer, size_t nbBytes)
    {
      if (IsClosed())
        return 0;
      if (nbBytes > BUFFER_SIZE)
        nbBytes = BUFFER_SIZE;
      if (FPositionInBuffer < nbBytes)
      {
        int error = 0;
        const ptrdiff_t held = FillInternalBuffer(nbBytes, error);
        if (held < 0)
        {
          LogReceiveError_(error);
          FPositionInBuffer = 0;
          return 0;
        }
        if (held == 0)
        {
          LogConnectionClosed_();
          FPositionInBuffer = 0;
          return 0;
        }
      }
      // An end of stream left fewer bytes than asked: the partial bytes are handed over and the
      // buffer empties. Example: 7 held, 10 asked, 7 returned.
      if (FPositionInBuffer < nbBytes)
      {
        const size_t count = FPositionInBuffer;
        std::memcpy(buffer, FBuffer, count);
        FPositionInBuffer = 0;
        return count;
      }
      // Example: 10 held, 4 asked; 4 are copied out, the other 6 move to the front, and
      // FPositionInBuffer becomes 6.
      std::memcpy(buffer, FBuffer, nbBytes);
      std::memmove(FBuffer, FBuffer + nbBytes, FPositionInBuffer - nbBytes);
      FPositionInBuffer -= nbBytes;
      return nbBytes;
    }

    // Returns true when the queue empties or the descriptor would block, and false only on a send
    // error; MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
    bool TNativeSocket::FlushPendingOutput()
    {
      while (!FPendingOutput.empty())
      {
        const ssize_t sent = ::send(FSocket, FPendingOutput.Pointer(), FPendingOutput.size(), MSG_NOSIGNAL);
        if (sent < 0)
        {
          if (WouldBlock_(errno))
            return true;
          LogInfo_(estring("TPacketHelperBase::SendPacket() -> Erreur lors d'un send (") + GetErrorAsString(errno) + ")");
          return false;
        }
        // Erasing the sent prefix keeps Pointer() on the first unsent byte for the next send.
        FPendingOutput.erase(FPendingOutput.begin(), FPendingOutput.begin() + sent);
      }
      return true;
    }

    bool TNativeSocket::Write(const void* buffer, size_t nbBytes)
    {
      if (IsClosed())
        return false;
      // Queued bytes are flushed first so the stream keeps its order; if some still wait, the new
      // bytes are not sent directly but go behind them.
      if (!FlushPendingOutput())
        return false;
      const char* bytes = static_cast<const char*>(buffer);
      size_t sent = 0;
      if (FPendingOutput.empty())
      {
        const ssize_t r = ::send(FSocket, bytes, nbBytes, MSG_NOSIGNAL);
        if (r < 0 && !WouldBlock_(errno))
        {
          LogInfo_(estring("TPacketHelperBase::SendPacket() -> Erreur lors d'un send (") + GetErrorAsString(errno) + ")");
          return false;
        }
        sent = r < 0 ? 0 : static_cast<size_t>(r);
      }
      if (sent == nbBytes)
        return true;
      // What the descriptor did not take now goes out first, when it takes more.
      if (nbBytes - sent > MAX_PENDING_OUTPUT - std::min(FPendingOutput.size(), MAX_PENDING_OUTPUT))
      {
        char count[24];
        std::snprintf(count, sizeof(count), "%zu", FPendingOutput.size() + (nbBytes - sent));
        LogInfo_(estring("TNativeSocket::Write() -> the peer does not read what it is sent (") + count + " bytes waiting), closing the socket");
        Close();
        return false;
      }
      const size_t kept = FPendingOutput.size();
      FPendingOutput.resize(kept + (nbBytes - sent));
      std::memcpy(FPendingOutput.Pointer() + kept, bytes + sent, nbBytes - sent);
      WatchWritableIFN_();
      return true;
    }

    // ---- TUdpSocket

    TUdpSocket::TUdpSocket(SOCKET parSocket, TSocketInterfaceManager* parManager) : FSocket(parSocket), FManager(parManager)
    {
      RegisterDescriptorSocket_(this, FManager);
    }

    TUdpSocket::~TUdpSocket() { Close(); }

    void TUdpSocket::Close()
    {
      if (IsClosed())
        return;
      CloseDescriptorSocket_(this, FSocket, FManager);
    }

    // The address length goes in and out through a socklen_t; a null size pointer asks for no
    // sender address. The result is recvfrom's, -1 on error.
    ptrdiff_t TUdpSocket::ReceiveFrom(void* parBuffer, size_t parBufferSizeMax, sockaddr* outFromAddr, size_t* parFromAddrMaxSize)
    {
      socklen_t size = parFromAddrMaxSize != nullptr ? static_cast<socklen_t>(*parFromAddrMaxSize) : 0;
      const ssize_t got = ::recvfrom(FSocket, parBuffer, parBufferSizeMax, 0, outFromAddr, parFromAddrMaxSize != nullptr ? &size : nullptr);
      if (parFromAddrMaxSize != nullptr)
        *parFromAddrMaxSize = size;
      return got;
    }

    ptrdiff_t TUdpSocket::SendTo(const char* parBuffer, size_t parNbBytes, sockaddr* parDestAddr, size_t parSizeOfDestAddr)
    {
      return ::sendto(FSocket, parBuffer, parNbBytes, MSG_NOSIGNAL, parDestAddr, static_cast<socklen_t>(parSizeOfDestAddr));
    }

    // ---- Texts

    estring FormatConnectionInfoWithPeerInfo(const sockaddr_storage& parAddress)
    {
      char text[46] = {};
      uint16_t port = 0;
      if (!AddressText_(parAddress, text, port))
        return estring("Unknown (reason : invalid address family)");
      return estring(text) + (parAddress.ss_family == AF_INET6 ? " : " : ":") + DecimalText_(port);
    }

    estring FormatConnectionInfoWithPeerInfoWithoutPort(const sockaddr_storage& parAddress)
    {
      char text[46] = {};
      uint16_t port = 0;
      if (!AddressText_(parAddress, text, port))
        return estring("Unknown (reason : invalid address family)");
      return estring(text);
    }

    estring GetIpAsString(uint32_t parIp)
    {
      char text[16];
      std::snprintf(text, sizeof(text), "%u.%u.%u.%u", (parIp >> 24) & 0xFF, (parIp >> 16) & 0xFF, (parIp >> 8) & 0xFF, parIp & 0xFF);
      return estring(text);
    }

    bool SetSocketModeNonBlocking(SOCKET parSocket)
    {
      // The existing flags are kept and O_NONBLOCK is added; false if either fcntl call fails.
      const int flags = fcntl(parSocket, F_GETFL, 0);
      if (flags < 0)
        return false;
      return fcntl(parSocket, F_SETFL, flags | O_NONBLOCK) == 0;
    }

    estring GetErrorAsString(int parErrorNumber) { return estring(std::strerror(parErrorNumber)); }
  }
}
