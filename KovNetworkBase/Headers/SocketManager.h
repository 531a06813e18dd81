// The process's one socket manager: it owns the libevent event base and the
// OpenSSL context of its mode, gives plain descriptors a persistent event and
// buffered-event sockets their callbacks, and runs the loop for a bounded time.
// Beside it: the token-bucket group client connections join, and the function
// that opens a dual-stack listening socket.
#pragma once
#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include "KovCore/Headers/PerformanceContainers.h"
#include "KovNetworkBase/Headers/Sockets.h"

struct event;
struct event_base;
struct ssl_ctx_st;
struct bufferevent_rate_limit_group;
struct ev_token_bucket_cfg;

namespace Kovan
{
  namespace Network
  {
    using TEventCallback = void (*)(int parFd, short parWhat, void* parData);

    class TSocketInterfaceManagerForLibEvent final : public TSocketInterfaceManager
    {
    public:
      // The files of the server-mode TLS context, in the working directory.
      static constexpr const char* SERVER_CERTIFICATE_FILE = "mmsserver.cert";
      static constexpr const char* SERVER_PRIVATE_KEY_FILE = "mmsserver.pkey";

      // Server mode makes the accepting TLS context (logging an error and going
      // on without it when its files do not load); client mode the connecting one.
      explicit TSocketInterfaceManagerForLibEvent(bool parModeServer);
      // Sockets must be closed or deleted before: their Close calls back here.
      ~TSocketInterfaceManagerForLibEvent();
      TSocketInterfaceManagerForLibEvent(const TSocketInterfaceManagerForLibEvent&) = delete;
      TSocketInterfaceManagerForLibEvent& operator=(const TSocketInterfaceManagerForLibEvent&) = delete;

      // Frees the socket's persistent event, if it has one.
      void FreeSocketInterface(ISocketInterface* parSocket) override;

      // Gives the socket's descriptor one persistent event (replacing any earlier
      // one): read and/or write interest, and a period when parTimeOutSecond >= 1.
      void SetCallbackForSocket(ISocketInterface* parSocket, bool parListenRead, bool parListenWrite, int parTimeOutSecond,
                                TEventCallback parCallback, void* parDataToGetWhenTriggered);
      void SetDataCallbackForBufferEventSocket(TBufferEventSocket* parSocket, bool parListenRead, bool parListenWrite, TBufferEventDataCallback parCallback);
      void SetErrorCallbackForBufferEventSocket(TBufferEventSocket* parSocket, TBufferEventErrorCallback parCallback);
      void SetDataToGetWhenTriggeredForBufferEventSocket(TBufferEventSocket* parSocket, void* parData);
      void SetTimeoutForBufferEventSocket(TBufferEventSocket* parSocket, long parTimeOutInSeconds);

      ssl_ctx_st* GetSslServerContext() const noexcept { return FSslServerContext; }
      ssl_ctx_st* GetSslClientContext() const noexcept { return FSslClientContext; }
      event_base* GetEventBase() const noexcept override { return FEventBase; }
      // Whether the socket has a persistent event.
      bool HasEventFor(ISocketInterface* parSocket) const;

      // Runs the loop for parTimeOutInMs (one pass that does not wait for 0);
      // every socket callback that becomes due meanwhile runs inside. Nothing
      // without a base. Outputs written since the last pass leave first.
      void ProcessNetworkEvent(unsigned parTimeOutInMs);

      // Queues a socket's output for the flush at the end of the loop's current
      // pass (or at the start of the next ProcessNetworkEvent when written
      // outside the loop); a socket leaves the queue when closed.
      void QueueOutputFlush(TBufferEventSocket* parSocket);
      void ForgetOutputFlush(TBufferEventSocket* parSocket);
      // Writes every queued output now.
      void FlushOutputs();
      void CreateStepEndTimer_();

      TFastHashMap<ISocketInterface*, event*> FSocketToEvent;
      evector<TBufferEventSocket*> FOutputsToFlush;  // null: closed while queued
      event* FFlushEvent;
      // A kernel timer ends the loop's pass to the millisecond; libevent's own
      // timers follow a coarse clock, which ends a pass up to a clock tick
      // (4 ms on many kernels) late or early. Null without one (the pass then
      // ends on a libevent timer).
      event* FStepEndEvent;
      int FStepEndTimer;
      bool FStepEnded;
      event_base* FEventBase;
      ssl_ctx_st* FSslServerContext;
      ssl_ctx_st* FSslClientContext;
    };

    // A libevent token-bucket group: the same rate and burst for reading and writing.
    class TRateLimitingGroup
    {
    public:
      TRateLimitingGroup() noexcept : FGroup(nullptr), FConfig(nullptr) {}
      // Every connection must have left the group before.
      ~TRateLimitingGroup();
      TRateLimitingGroup(const TRateLimitingGroup&) = delete;
      TRateLimitingGroup& operator=(const TRateLimitingGroup&) = delete;

      void ConfigureRateLimiting(TSocketInterfaceManagerForLibEvent* parManager, size_t parRate, size_t parBurst, const timeval* parFrequency);
      bool AddConnectionToRateLimiting(TBufferEventSocket* parSocket);
      // True at once for a null or closed socket.
      bool RemoveConnectionFromRateLimiting(TBufferEventSocket* parSocket);

      bufferevent_rate_limit_group* FGroup;
      ev_token_bucket_cfg* FConfig;
    };

    // Routes libevent's own log messages (its severities 0 to 3) and its fatal
    // errors, which libevent expects not to return, to the given functions.
    void RouteLibEventLogging(void (*parLog)(int parSeverity, const char* parText), void (*parFatal)(int parCode));

    // A new non-blocking listening socket on every local address at the port
    // (IPv6 accepting IPv4 too; IPv4 alone where the machine has no IPv6), owned
    // by the caller, or null after logging why.
    TNativeSocket* CreateNewListenConnectionSocket(TSocketInterfaceManager* parSocketInterfaceManager, uint16_t parPort);
    TNativeSocket* CreateNewListenConnectionSocket(TSocketInterfaceManager* parSocketInterfaceManager, const char* parPort);
  }
}
