// The socket family of every network link: TNativeSocket over a plain descriptor
// (the listening sockets, with its own receive buffer), TBufferEventSocket over a
// libevent buffered event, plain or TLS (every connected peer), and TUdpSocket
// (server-information queries). Beside them, address and error texts.
// Failures never throw: they show as results and log lines.
//
// A plain accepted peer costs the fewest system calls libevent allows: its socket
// reads the descriptor itself (one read per readiness, no size query), and what
// is written in one loop pass leaves in one write when the pass ends (the
// manager's flush), so write readiness is asked for only the bytes the system did
// not take. The buffered event still holds the input, the output, the callbacks
// and the time-outs.
#pragma once
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/KovString.h"
#include "KovNetworkBase/Headers/SocketInterface.h"

struct bufferevent;
struct bufferevent_rate_limit_group;
struct event;
struct evdns_base;

// The system's inet_ntop.
const char* kovan_inet_ntop(int af, const void* src, char* dst, unsigned size);

namespace Kovan
{
  namespace Network
  {
    class TSocketInterfaceManagerForLibEvent;

    using SOCKADDR_STORAGE = sockaddr_storage;
    using TBufferEventDataCallback = void (*)(bufferevent* parBufferEvent, void* parData);
    using TBufferEventErrorCallback = void (*)(bufferevent* parBufferEvent, short parWhat, void* parData);

    class TNativeSocket : public IStreamInterface
    {
    public:
      static constexpr size_t BUFFER_SIZE = 4096;
      // Kept output past this closes the socket: a peer that never reads would
      // otherwise make it grow without end.
      static constexpr size_t MAX_PENDING_OUTPUT = 4 * 1024 * 1024;

      TNativeSocket(SOCKET parSocket, TSocketInterfaceManager* parManager);
      ~TNativeSocket() override;
      TNativeSocket(const TNativeSocket&) = delete;
      TNativeSocket& operator=(const TNativeSocket&) = delete;

      void Close() override;
      bool IsClosed() const override { return FSocket == INVALID_SOCKET_DESCRIPTOR; }
      SOCKET GetRealSocket() const override { return FSocket; }
      // At most BUFFER_SIZE bytes can be peeked; a larger request is an error.
      SocketPeekResult::Type Peek(size_t nbBytes) override;
      size_t Read(void* buffer, size_t nbBytes) override;
      // Sends what the descriptor takes now and keeps the rest, which goes out
      // before anything written later, as soon as the descriptor takes it when
      // the manager has an event loop (or through FlushPendingOutput). False, and
      // the socket closed, when the kept bytes would pass MAX_PENDING_OUTPUT.
      bool Write(const void* buffer, size_t nbBytes) override;
      // Sends kept bytes; false when the descriptor failed.
      bool FlushPendingOutput();
      size_t PendingOutputSize() const noexcept { return FPendingOutput.size(); }
      // Makes the buffer hold nbBytes bytes if the descriptor has them: the bytes
      // held, 0 when the peer closed with nothing new, -1 on an error (outErrorCode).
      ptrdiff_t FillInternalBuffer(size_t nbBytes, int& outErrorCode);

      char FBuffer[BUFFER_SIZE];
      size_t FPositionInBuffer;
      SOCKET FSocket;
      TSocketInterfaceManager* FManager;
      evector<char> FPendingOutput;
      event* FWriteEvent;  // armed while bytes are kept; null without an event loop

    private:
      static void OnWritable_(int parFd, short parWhat, void* parSocket);
      void WatchWritableIFN_();
    };

    class TBufferEventSocket : public IStreamInterface
    {
    public:
      // A plain buffered event over the descriptor (-1 for one that Connect will make).
      TBufferEventSocket(SOCKET parSocket, TSocketInterfaceManagerForLibEvent* parManager);
      // TLS, accepting (server) or connecting (client), with the manager's context
      // of that side; without it the socket stays closed and the descriptor untouched.
      TBufferEventSocket(SOCKET parSocket, TSocketInterfaceManagerForLibEvent* parManager, bool parIsServerSocket);
      ~TBufferEventSocket() override;
      TBufferEventSocket(const TBufferEventSocket&) = delete;
      TBufferEventSocket& operator=(const TBufferEventSocket&) = delete;

      void Close() override;
      bool IsClosed() const override { return FBufferEvent == nullptr; }
      SOCKET GetRealSocket() const override;
      // Never Error: failures arrive through the error callback.
      SocketPeekResult::Type Peek(size_t nbBytes) override;
      size_t Read(void* buffer, size_t nbBytes) override;
      // Throws away what has arrived: for a peer that is no longer listened to.
      void DiscardInput();
      bool Write(const void* buffer, size_t nbBytes) override;
      // The output buffer refers to the frame's bytes, holding one count on it.
      bool WriteShared(TSharedFrame& parFrame) override;

      // IPv4 address and port in network byte order; libevent's result (0 started, -1 failed).
      int Connect(int parAF, uint32_t parIp, uint16_t parPort);
      // A host name or numeric address through the asynchronous resolver; port in host order.
      int Connect(evdns_base* parDNSResolver, int parAF, const char* parAdress, uint16_t parPort);
      // Whole seconds for both directions; 0 or less removes them.
      void SetTimeout(long parTimeOutSecond);
      // Whole seconds per direction; 0 or less leaves that direction without one.
      void SetTimeouts(long parReadTimeOutSecond, long parWriteTimeOutSecond);
      void SetReadCallback(TBufferEventDataCallback parCallback) noexcept { FReadCallback = parCallback; }
      void SetWriteCallback(TBufferEventDataCallback parCallback) noexcept { FWriteCallback = parCallback; }
      void SetErrorCallback(TBufferEventErrorCallback parCallback) noexcept { FErrorCallback = parCallback; }
      void SetDataToGet(void* parData) noexcept { FDataToGet = parData; }
      // Gives the stored callbacks and user data to the buffered event in one call.
      void ActualizeCallbacks();
      bool IsSsl() const;
      bufferevent* GetBufferEvent() const noexcept { return FBufferEvent; }
      // Bytes waiting in the output buffer, not yet taken by the system.
      size_t PendingOutputSize() const;

      TSocketInterfaceManagerForLibEvent* FManager;
      bufferevent* FBufferEvent;
      TBufferEventDataCallback FReadCallback;
      TBufferEventDataCallback FWriteCallback;
      TBufferEventErrorCallback FErrorCallback;
      void* FDataToGet;
      // The token-bucket group the socket is in, charged for the bytes the
      // socket moves itself; set by TRateLimitingGroup.
      bufferevent_rate_limit_group* FRateLimitingGroup;
      // The descriptor's read interest when the socket reads and flushes it
      // itself; null when the buffered event does all the work (TLS, connecting
      // sockets).
      event* FReadEvent;
      bool FQueuedForFlush;  // in the manager's list of outputs to flush

    private:
      friend class TSocketInterfaceManagerForLibEvent;
      static void OnReadable_(int parFd, short parWhat, void* parSocket);
      // Gets the output ready for new bytes: queued for the manager's flush
      // unless the buffered event is writing what the system did not take.
      void PrepareOutput_();
      // One write of the whole output; what the system does not take is left to
      // the buffered event, which asks for write readiness. Calls the write
      // callback when the output is drained, as the buffered event does; the
      // callback may free the socket.
      void FlushOutput_();
      // Lets the buffered event read the descriptor from now on.
      void HandReadingToBufferEvent_();
    };

    class TUdpSocket : public ISocketInterface
    {
    public:
      TUdpSocket(SOCKET parSocket, TSocketInterfaceManager* parManager);
      ~TUdpSocket() override;
      TUdpSocket(const TUdpSocket&) = delete;
      TUdpSocket& operator=(const TUdpSocket&) = delete;

      void Close() override;
      bool IsClosed() const override { return FSocket == INVALID_SOCKET_DESCRIPTOR; }
      SOCKET GetRealSocket() const override { return FSocket; }
      // The system's recvfrom and sendto (flags 0).
      ptrdiff_t ReceiveFrom(void* parBuffer, size_t parBufferSizeMax, sockaddr* outFromAddr, size_t* parFromAddrMaxSize);
      ptrdiff_t SendTo(const char* parBuffer, size_t parNbBytes, sockaddr* parDestAddr, size_t parSizeOfDestAddr);

      SOCKET FSocket;
      TSocketInterfaceManager* FManager;
    };

    // "192.0.2.7:10000" for IPv4, "::1 : 10000" for IPv6.
    estring FormatConnectionInfoWithPeerInfo(const sockaddr_storage& parAddress);
    estring FormatConnectionInfoWithPeerInfoWithoutPort(const sockaddr_storage& parAddress);
    // Dotted text, most significant byte first.
    estring GetIpAsString(uint32_t parIp);
    bool SetSocketModeNonBlocking(SOCKET parSocket);
    estring GetErrorAsString(int parErrorNumber);
    // The text the links' error callbacks log for libevent's event flags.
    estring LogBufferEventErrors(bufferevent* parBufferEvent, short parWhat, int);

    // The event bits a buffered event's error callback receives.
    namespace BufferEventFlags
    {
      constexpr short Reading = 0x01;
      constexpr short Writing = 0x02;
      constexpr short EndOfFile = 0x10;
      constexpr short Error = 0x20;
      constexpr short Timeout = 0x40;
      constexpr short Connected = 0x80;
    }

    // The asynchronous resolver on the manager's event base, set up from the
    // system's resolver configuration; null when it cannot be made.
    evdns_base* CreateDnsResolver(TSocketInterfaceManagerForLibEvent* parManager);
    // Frees the resolver; requests still in flight fail.
    void FreeDnsResolver(evdns_base* parResolver);
    // The resolver's error text for the last connect by host name of this
    // buffered event; empty when the resolver reported no error.
    estring GetBufferEventDnsError(bufferevent* parBufferEvent);
  }
}
