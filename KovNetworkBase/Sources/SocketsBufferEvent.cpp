#include "KovNetworkBase/Headers/Sockets.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/bufferevent_struct.h>
#include <event2/dns.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "KovNetworkBase/Headers/SocketManager.h"

namespace Kovan
{
  namespace Network
  {
    namespace
    {
      bool ReadWouldBlock_(int parError) { return parError == EAGAIN || parError == EWOULDBLOCK || parError == EINTR; }

      // What one readiness of a peer's descriptor reads at most, as the buffered
      // event's own reads do; one buffer per thread serves every socket of its loop.
      constexpr size_t READ_CHUNK_ = 16384;
      thread_local char tReadChunk_[READ_CHUNK_];

      // Gives a read event its time-out anew (none for 0 or less), when it is watching.
      void RearmReadEvent_(event* parEvent, long parTimeOutSecond)
      {
        if (parEvent == nullptr || event_pending(parEvent, EV_READ, nullptr) == 0)
          return;
        event_del(parEvent);
        const timeval period = {parTimeOutSecond, 0};
        event_add(parEvent, parTimeOutSecond > 0 ? &period : nullptr);
      }
    }

    TBufferEventSocket::TBufferEventSocket(SOCKET parSocket, TSocketInterfaceManagerForLibEvent* parManager)
      : FManager(parManager), FBufferEvent(nullptr), FReadCallback(nullptr), FWriteCallback(nullptr), FErrorCallback(nullptr), FDataToGet(nullptr),
        FRateLimitingGroup(nullptr), FReadEvent(nullptr), FQueuedForFlush(false)
    {
      if (FManager->FEventBase != nullptr)
        FBufferEvent = bufferevent_socket_new(FManager->FEventBase, parSocket, 0);
      FManager->RegisterSocketInterface(this);
      if (FBufferEvent == nullptr)
        return;
      // An accepted descriptor is read and flushed by the socket itself; one that
      // Connect will make, or connect, is left whole to the buffered event.
      if (parSocket >= 0)
      {
        FReadEvent = event_new(FManager->FEventBase, parSocket, EV_READ | EV_PERSIST, &TBufferEventSocket::OnReadable_, this);
        if (FReadEvent != nullptr && event_add(FReadEvent, nullptr) != 0)
        {
          event_free(FReadEvent);
          FReadEvent = nullptr;
        }
      }
      if (FReadEvent == nullptr)
        bufferevent_enable(FBufferEvent, EV_READ | EV_WRITE);
    }

    TBufferEventSocket::TBufferEventSocket(SOCKET parSocket, TSocketInterfaceManagerForLibEvent* parManager, bool parIsServerSocket)
      : FManager(parManager), FBufferEvent(nullptr), FReadCallback(nullptr), FWriteCallback(nullptr), FErrorCallback(nullptr), FDataToGet(nullptr),
        FRateLimitingGroup(nullptr), FReadEvent(nullptr), FQueuedForFlush(false)
    {
      SSL_CTX* context = parIsServerSocket ? FManager->FSslServerContext : FManager->FSslClientContext;
      if (context == nullptr || FManager->FEventBase == nullptr)
        return;
      SSL* session = SSL_new(context);
      if (session == nullptr)
        return;
      // The buffered event owns the session and the descriptor: freeing it frees both.
      FBufferEvent = bufferevent_openssl_socket_new(FManager->FEventBase, parSocket, session,
                                                    parIsServerSocket ? BUFFEREVENT_SSL_ACCEPTING : BUFFEREVENT_SSL_CONNECTING, BEV_OPT_CLOSE_ON_FREE);
      if (FBufferEvent == nullptr)
      {
        SSL_free(session);
        return;
      }
      FManager->RegisterSocketInterface(this);
      bufferevent_enable(FBufferEvent, EV_READ | EV_WRITE);
    }

    TBufferEventSocket::~TBufferEventSocket() { Close(); }

    void TBufferEventSocket::Close()
    {
      if (IsClosed())
        return;
      // A TLS buffered event closes its own descriptor when freed; a plain one's
      // is closed here, once libevent no longer watches it.
      const bool closesItself = IsSsl();
      const evutil_socket_t fd = bufferevent_getfd(FBufferEvent);
      FManager->FreeSocketInterface(this);
      if (FQueuedForFlush)
        FManager->ForgetOutputFlush(this);
      if (FReadEvent != nullptr)
      {
        event_free(FReadEvent);
        FReadEvent = nullptr;
      }
      // Freeing the buffered event takes it out of its group.
      FRateLimitingGroup = nullptr;
      // Inside one of its own callbacks, or while a name look-up holds it,
      // libevent frees the buffered event only later (once the callback
      // returns, when the look-up ends), and until then its events would watch
      // the descriptor, closed or already given to a new connection; the end of
      // the look-up would even add them back. They leave now: disabling takes
      // them out and keeps them out, but leaves the write event of a connection
      // still being made.
      bufferevent_disable(FBufferEvent, EV_READ | EV_WRITE);
      event_del(&FBufferEvent->ev_write);
      bufferevent_free(FBufferEvent);
      FBufferEvent = nullptr;
      if (!closesItself && fd >= 0)
        ::close(fd);
    }

    SOCKET TBufferEventSocket::GetRealSocket() const { return FBufferEvent == nullptr ? INVALID_SOCKET_DESCRIPTOR : bufferevent_getfd(FBufferEvent); }

    SocketPeekResult::Type TBufferEventSocket::Peek(size_t nbBytes)
    {
      if (FBufferEvent == nullptr)
        return SocketPeekResult::Blocked;
      return evbuffer_get_length(bufferevent_get_input(FBufferEvent)) >= nbBytes ? SocketPeekResult::Available : SocketPeekResult::Blocked;
    }

    size_t TBufferEventSocket::Read(void* buffer, size_t nbBytes)
    {
      if (FBufferEvent == nullptr)
        return 0;
      return bufferevent_read(FBufferEvent, buffer, nbBytes);
    }

    void TBufferEventSocket::DiscardInput()
    {
      if (FBufferEvent == nullptr)
        return;
      evbuffer* input = bufferevent_get_input(FBufferEvent);
      evbuffer_drain(input, evbuffer_get_length(input));
    }

    void TBufferEventSocket::OnReadable_(int parFd, short parWhat, void* parSocket)
    {
      TBufferEventSocket* socket = static_cast<TBufferEventSocket*>(parSocket);
      bufferevent* bev = socket->FBufferEvent;
      bufferevent_data_cb readCallback = nullptr;
      bufferevent_event_cb eventCallback = nullptr;
      void* data = nullptr;
      bufferevent_getcb(bev, &readCallback, nullptr, &eventCallback, &data);
      // The buffered event's own rules: reading stops on a time-out, the end of
      // the stream or an error, and the error callback hears which. The
      // callbacks may free the socket: nothing of it is touched after them.
      short failure = 0;
      int error = 0;
      if ((parWhat & EV_TIMEOUT) != 0)
        failure = BEV_EVENT_READING | BEV_EVENT_TIMEOUT;
      else
      {
        const ev_ssize_t allowed = bufferevent_get_max_to_read(bev);
        if (allowed <= 0)
        {
          // The group's bucket is empty: the buffered event waits for it to fill.
          socket->HandReadingToBufferEvent_();
          return;
        }
        const ssize_t got = ::recv(parFd, tReadChunk_, std::min(size_t(allowed), READ_CHUNK_), 0);
        error = errno;
        if (got > 0)
        {
          // The buffered event keeps its input closed at the end to all but its own reads.
          evbuffer* input = bufferevent_get_input(bev);
          evbuffer_unfreeze(input, 0);
          evbuffer_add(input, tReadChunk_, size_t(got));
          evbuffer_freeze(input, 0);
          if (socket->FRateLimitingGroup != nullptr)
            bufferevent_rate_limit_group_decrement_read(socket->FRateLimitingGroup, got);
          if (readCallback != nullptr)
            readCallback(bev, data);
          return;
        }
        if (got < 0 && ReadWouldBlock_(error))
          return;
        failure = BEV_EVENT_READING | (got == 0 ? BEV_EVENT_EOF : BEV_EVENT_ERROR);
      }
      event_del(socket->FReadEvent);
      errno = error;
      if (eventCallback != nullptr)
        eventCallback(bev, failure, data);
    }

    void TBufferEventSocket::HandReadingToBufferEvent_()
    {
      if (FReadEvent == nullptr)
        return;
      event_free(FReadEvent);
      FReadEvent = nullptr;
      if (FQueuedForFlush)
        FManager->ForgetOutputFlush(this);
      bufferevent_enable(FBufferEvent, EV_READ | EV_WRITE);
    }

    void TBufferEventSocket::PrepareOutput_()
    {
      if (FReadEvent == nullptr || FQueuedForFlush)
        return;
      // The buffered event stops asking for write readiness once it has drained
      // what the system did not take; new bytes wait for the flush again.
      if ((bufferevent_get_enabled(FBufferEvent) & EV_WRITE) != 0)
      {
        if (evbuffer_get_length(bufferevent_get_output(FBufferEvent)) != 0)
          return;
        bufferevent_disable(FBufferEvent, EV_WRITE);
      }
      FManager->QueueOutputFlush(this);
    }

    void TBufferEventSocket::FlushOutput_()
    {
      evbuffer* output = bufferevent_get_output(FBufferEvent);
      if (evbuffer_get_length(output) == 0)
        return;
      ev_ssize_t most = -1;
      if (FRateLimitingGroup != nullptr)
      {
        most = bufferevent_get_max_to_write(FBufferEvent);
        if (most <= 0)
        {
          // The group's bucket is empty: the buffered event waits for it to fill.
          bufferevent_enable(FBufferEvent, EV_WRITE);
          return;
        }
      }
      // The buffered event keeps its output closed at the front to all but its own writes.
      evbuffer_unfreeze(output, 1);
      const int written = evbuffer_write_atmost(output, bufferevent_getfd(FBufferEvent), most);
      evbuffer_freeze(output, 1);
      if (written > 0 && FRateLimitingGroup != nullptr)
        bufferevent_rate_limit_group_decrement_write(FRateLimitingGroup, written);
      // The rest, or a failure, is the buffered event's: it writes when the system
      // takes more, and reports a failure through the error callback.
      if (evbuffer_get_length(output) != 0)
      {
        bufferevent_enable(FBufferEvent, EV_WRITE);
        return;
      }
      bufferevent_data_cb writeCallback = nullptr;
      void* data = nullptr;
      bufferevent_getcb(FBufferEvent, nullptr, &writeCallback, nullptr, &data);
      if (writeCallback != nullptr)
        writeCallback(FBufferEvent, data);
    }

    bool TBufferEventSocket::Write(const void* buffer, size_t nbBytes)
    {
      if (FBufferEvent == nullptr)
        return false;
      PrepareOutput_();
      return bufferevent_write(FBufferEvent, buffer, nbBytes) == 0;
    }

    namespace
    {
      void ReleaseSharedFrame_(const void*, size_t, void* parFrame) { static_cast<TSharedFrame*>(parFrame)->Release(); }
    }

    bool TBufferEventSocket::WriteShared(TSharedFrame& parFrame)
    {
      if (FBufferEvent == nullptr)
        return false;
      PrepareOutput_();
      parFrame.AddRef();
      if (evbuffer_add_reference(bufferevent_get_output(FBufferEvent), parFrame.Bytes(), parFrame.Size(), &ReleaseSharedFrame_, &parFrame) != 0)
      {
        parFrame.Release();
        return false;
      }
      return true;
    }

    size_t TBufferEventSocket::PendingOutputSize() const
    {
      return FBufferEvent == nullptr ? 0 : evbuffer_get_length(bufferevent_get_output(FBufferEvent));
    }

    int TBufferEventSocket::Connect(int parAF, uint32_t parIp, uint16_t parPort)
    {
      if (FBufferEvent == nullptr)
        return -1;
      HandReadingToBufferEvent_();
      sockaddr_in address;
      std::memset(&address, 0, sizeof(address));
      address.sin_family = static_cast<sa_family_t>(parAF);
      address.sin_port = parPort;
      address.sin_addr.s_addr = parIp;
      return bufferevent_socket_connect(FBufferEvent, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    }

    int TBufferEventSocket::Connect(evdns_base* parDNSResolver, int parAF, const char* parAdress, uint16_t parPort)
    {
      if (FBufferEvent == nullptr)
        return -1;
      HandReadingToBufferEvent_();
      return bufferevent_socket_connect_hostname(FBufferEvent, parDNSResolver, parAF, parAdress, parPort);
    }

    void TBufferEventSocket::SetTimeout(long parTimeOutSecond)
    {
      if (FBufferEvent == nullptr)
        return;
      if (parTimeOutSecond > 0)
      {
        const timeval period = {parTimeOutSecond, 0};
        bufferevent_set_timeouts(FBufferEvent, &period, &period);
      }
      else
        bufferevent_set_timeouts(FBufferEvent, nullptr, nullptr);
      RearmReadEvent_(FReadEvent, parTimeOutSecond);
    }

    void TBufferEventSocket::SetTimeouts(long parReadTimeOutSecond, long parWriteTimeOutSecond)
    {
      if (FBufferEvent == nullptr)
        return;
      const timeval readPeriod = {parReadTimeOutSecond, 0};
      const timeval writePeriod = {parWriteTimeOutSecond, 0};
      bufferevent_set_timeouts(FBufferEvent, parReadTimeOutSecond > 0 ? &readPeriod : nullptr, parWriteTimeOutSecond > 0 ? &writePeriod : nullptr);
      RearmReadEvent_(FReadEvent, parReadTimeOutSecond);
    }

    void TBufferEventSocket::ActualizeCallbacks()
    {
      if (FBufferEvent != nullptr)
        bufferevent_setcb(FBufferEvent, FReadCallback, FWriteCallback, FErrorCallback, FDataToGet);
    }

    bool TBufferEventSocket::IsSsl() const { return FBufferEvent != nullptr && bufferevent_openssl_get_ssl(FBufferEvent) != nullptr; }

    // ---- The buffered events' error texts and name resolver

    estring LogBufferEventErrors(bufferevent* parBufferEvent, short parWhat, int)
    {
      const int savedErrno = errno;
      estring text;
      if (parWhat & BEV_EVENT_READING)
        text = "Error during reading. ";
      else if (parWhat & BEV_EVENT_WRITING)
        text = "Error during writing. ";
      else
        text = "Error of unspecified type. ";
      if (parWhat & BEV_EVENT_ERROR)
      {
        unsigned long sslError = 0;
        if (savedErrno != 0)
          return text + "LibEvent: " + GetErrorAsString(savedErrno);
        if (parBufferEvent != nullptr && bufferevent_openssl_get_ssl(parBufferEvent) != nullptr)
          sslError = bufferevent_get_openssl_error(parBufferEvent);
        if (sslError != 0)
        {
          char sslText[256];
          ERR_error_string_n(sslError, sslText, sizeof(sslText));
          return text + "OpenSSL: " + sslText;
        }
        return text + "Unknown error";
      }
      if (parWhat & BEV_EVENT_EOF)
        return text + "End of file received.";
      if (parWhat & BEV_EVENT_TIMEOUT)
      {
        // libevent has no getter for the time-outs; its public struct holds them.
        const bool hasTimeout = parBufferEvent != nullptr && (parBufferEvent->timeout_read.tv_sec != 0 || parBufferEvent->timeout_write.tv_sec != 0);
        return text + (hasTimeout ? "Unhandled timeout." : "Unwanted timeout.");
      }
      if (parWhat & BEV_EVENT_CONNECTED)
        return text + "Connected event received while not expected.";
      return text + "Unknown error.";
    }

    static_assert(BufferEventFlags::Reading == BEV_EVENT_READING && BufferEventFlags::Writing == BEV_EVENT_WRITING &&
                  BufferEventFlags::EndOfFile == BEV_EVENT_EOF && BufferEventFlags::Error == BEV_EVENT_ERROR &&
                  BufferEventFlags::Timeout == BEV_EVENT_TIMEOUT && BufferEventFlags::Connected == BEV_EVENT_CONNECTED,
                  "the event bits are libevent's");

    evdns_base* CreateDnsResolver(TSocketInterfaceManagerForLibEvent* parManager)
    {
      if (parManager == nullptr || parManager->GetEventBase() == nullptr)
        return nullptr;
      return evdns_base_new(parManager->GetEventBase(), EVDNS_BASE_INITIALIZE_NAMESERVERS);
    }

    void FreeDnsResolver(evdns_base* parResolver)
    {
      if (parResolver != nullptr)
        evdns_base_free(parResolver, 1);
    }

    estring GetBufferEventDnsError(bufferevent* parBufferEvent)
    {
      if (parBufferEvent == nullptr)
        return estring();
      const int error = bufferevent_socket_get_dns_error(parBufferEvent);
      return error != 0 ? estring(evutil_gai_strerror(error)) : estring();
    }
  }
}
