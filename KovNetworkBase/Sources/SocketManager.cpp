/*
 * Runs the process's network I/O on a single libevent base. It builds the TLS contexts, maps plain
 * sockets to events, batches output flushes of buffer-event sockets and opens listening sockets.
 * Server mode loads a certificate and key from files, while client mode makes a context that
 * checks peers against the system's roots. ProcessNetworkEvent first flushes queued outputs, then
 * runs the loop for a bounded time measured by a timerfd, falling back to a loop-exit timer when
 * no timerfd could be set up. Rate-limit groups are configured on the same base, and listening
 * tries a dual-stack IPv6 socket before falling back to IPv4.
 */
#include "KovNetworkBase/Headers/SocketManager.h"

#include <event2/bufferevent.h>
#include <event2/event.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "KovNetworkBase/Headers/NetworkHooks.h"

namespace Kovan
{
  namespace Network
  {
    namespace
    {
      void Log_(LogSeverity::Type parSeverity, const estring& parText) { NetworkLog(parSeverity, parText.c_str()); }

      const char* const CERTIFICATE_HELP_ =
        "Couldn't read 'pkey' or 'cert' file.  To generate a key\n"
        "and self-signed certificate, run:\n"
        "  openssl genrsa -out pkey 2048\n"
        "  openssl req -new -key pkey -out cert.req\n"
        "  openssl x509 -req -days 365 -in cert.req -signkey pkey -out cert";

      // Only checks that the file opens for reading; OpenSSL checks its contents later.
      bool Readable_(const char* parFileName)
      {
        std::FILE* file = std::fopen(parFileName, "rb");
        if (file == nullptr)
          return false;
        std::fclose(file);
        return true;
      }

      // Initialises libssl and loads the error strings of both libraries; OpenSSL ignores repeated
      // initialisation, so both context makers can call it.
      void StartOpenSsl_() { OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr); }

      SSL_CTX* CreateServerContext_()
      {
        // Without both files there is no context to make: OpenSSL is then not set
        // up at all (its set-up alone holds megabytes) until something needs it.
        if (!Readable_(TSocketInterfaceManagerForLibEvent::SERVER_CERTIFICATE_FILE) ||
            !Readable_(TSocketInterfaceManagerForLibEvent::SERVER_PRIVATE_KEY_FILE))
          return nullptr;
        StartOpenSsl_();
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        if (context == nullptr)
          return nullptr;
        // Handshakes older than TLS 1.2 are refused. The certificate chain and the PEM key must
        // both load and must match each other.
        SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
        if (SSL_CTX_use_certificate_chain_file(context, TSocketInterfaceManagerForLibEvent::SERVER_CERTIFICATE_FILE) != 1 ||
            SSL_CTX_use_PrivateKey_file(context, TSocketInterfaceManagerForLibEvent::SERVER_PRIVATE_KEY_FILE, SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(context) != 1)
        {
          // The error queue is cleared so that these failures are not picked up by a later,
          // unrelated OpenSSL call on this thread.
          SSL_CTX_free(context);
          ERR_clear_error();
          return nullptr;
        }
        return context;
      }

      // Peers the process connects to must prove who they are against the
      // system's trusted roots.
      SSL_CTX* CreateClientContext_()
      {
        StartOpenSsl_();
        SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        if (context == nullptr)
          return nullptr;
        SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
        // With SSL_VERIFY_PEER and no callback, the handshake fails whenever the peer's
        // certificate does not verify.
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_default_verify_paths(context);
        return context;
      }

      // Frees the getaddrinfo list on every return path of ListenOnFamily_.
      struct TAddressList_
      {
        addrinfo* FList = nullptr;
        ~TAddressList_()
        {
          if (FList != nullptr)
            freeaddrinfo(FList);
        }
      };

      enum class TListenOutcome_
      {
        Listening,
        ListenFailed,   // bound, then listen failed: no other address is tried
        NoSocketMade,   // the family is not supported here
        NothingBound,
      };

      // Tries each address of the family in turn; a failure before listen moves on to the next
      // address. outSocket is set only when the result is Listening.
      TListenOutcome_ ListenOnFamily_(TSocketInterfaceManager* parManager, int parFamily, const char* parPort, TNativeSocket*& outSocket)
      {
        addrinfo hints;
        std::memset(&hints, 0, sizeof(hints));
        hints.ai_family = parFamily;
        hints.ai_socktype = SOCK_STREAM;
        // A null host with AI_PASSIVE gives the wildcard address. AI_NUMERICSERV means parPort
        // must be digits, so no service lookup is done.
        hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
        TAddressList_ addresses;
        const int resolved = getaddrinfo(nullptr, parPort, &hints, &addresses.FList);
        if (resolved != 0)
        {
          const char* reason = resolved == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(resolved);
          Log_(LogSeverity::error, estring("TMainServerTask::InitNewConnectionSocket() -> getaddrinfo for UserConnection failed(") + reason + ")");
          // A failed lookup returns NothingBound rather than NoSocketMade, so it does not lead to
          // the IPv4 attempt.
          return TListenOutcome_::NothingBound;
        }
        bool madeOne = false;
        for (addrinfo* a = addresses.FList; a != nullptr; a = a->ai_next)
        {
          const SOCKET fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
          if (fd < 0)
          {
            Log_(LogSeverity::warn, estring("TMainServerTask::InitNewConnectionSocket() -> CreateSocket for UserConnection failed(") + GetErrorAsString(errno) + ")");
            continue;
          }
          madeOne = true;
          SetSocketModeNonBlocking(fd);
          TNativeSocket* socket = new TNativeSocket(fd, parManager);
          const int off = 0, on = 1;
          // Turning IPV6_V6ONLY off lets the one IPv6 socket also accept IPv4 clients as mapped
          // addresses.
          if (a->ai_family == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) != 0)
          {
            Log_(LogSeverity::warn, estring("TMainServerTask::InitNewConnectionSocket() -> setsockopt V6ONLY for UserConnection failed(") + GetErrorAsString(errno) + ")");
            delete socket;
            continue;
          }
          // SO_REUSEADDR lets a restarted server bind the port while earlier connections still
          // linger in TIME_WAIT.
          if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
          {
            Log_(LogSeverity::warn, estring("TMainServerTask::InitNewConnectionSocket() -> setsockopt SO_REUSEADDR for UserConnection failed(") + GetErrorAsString(errno) + ")");
            delete socket;
            continue;
          }
          if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0)
          {
            Log_(LogSeverity::error, estring("TMainServerTask::InitNewConnectionSocket() -> Bind for UserConnection failed(") + GetErrorAsString(errno) + ")");
            delete socket;
            continue;
          }
          // Up to 128 pending connections are queued before accept.
          if (::listen(fd, 128) != 0)
          {
            Log_(LogSeverity::error, estring("TMainServerTask::InitNewConnectionSocket() -> Listen for connection failed(") + GetErrorAsString(errno) + ")");
            delete socket;
            return TListenOutcome_::ListenFailed;
          }
          outSocket = socket;
          return TListenOutcome_::Listening;
        }
        // NoSocketMade is returned only when no socket could be created at all, for example when
        // the family is unsupported.
        return madeOne ? TListenOutcome_::NothingBound : TListenOutcome_::NoSocketMade;
      }
    }

    // ---- TSocketInterfaceManagerForLibEvent

    TSocketInterfaceManagerForLibEvent::TSocketInterfaceManagerForLibEvent(bool parModeServer)
      : FFlushEvent(nullptr), FStepEndEvent(nullptr), FStepEndTimer(-1), FStepEnded(false), FEventBase(nullptr), FSslServerContext(nullptr),
        FSslClientContext(nullptr)
    {
      // Each mode builds only its own context; the other stays null.
      if (parModeServer)
      {
        FSslServerContext = CreateServerContext_();
        if (FSslServerContext == nullptr)
          Log_(LogSeverity::error, estring(CERTIFICATE_HELP_));
      }
      else
        FSslClientContext = CreateClientContext_();

      event_config* config = event_config_new();
      if (config != nullptr)
      {
        // One thread uses the base: no locking.
        event_config_set_flag(config, EVENT_BASE_FLAG_NOLOCK);
        FEventBase = event_base_new_with_config(config);
        event_config_free(config);
      }
      if (FEventBase != nullptr)
        FFlushEvent = event_new(FEventBase, -1, 0, [](int, short, void* parManager) { static_cast<TSocketInterfaceManagerForLibEvent*>(parManager)->FlushOutputs(); }, this);
      if (FEventBase != nullptr)
        CreateStepEndTimer_();

      Log_(LogSeverity::info, estring("Starting Libevent ") + event_get_version() + ".");
      Log_(LogSeverity::info, estring("Available methods are : "));
      estring methods;
      const char** supported = event_get_supported_methods();
      for (int i = 0; supported != nullptr && supported[i] != nullptr; ++i)
      {
        if (i != 0)
          methods += "\n";
        methods += "    ";
        methods += supported[i];
      }
      Log_(LogSeverity::info, methods);

      if (FEventBase != nullptr)
      {
        Log_(LogSeverity::info, estring("Using Libevent with backend method ") + event_base_get_method(FEventBase));
        const int features = event_base_get_features(FEventBase);
        if (features & EV_FEATURE_ET)
          Log_(LogSeverity::info, estring("  Edge-triggered events are supported."));
        if (features & EV_FEATURE_O1)
          Log_(LogSeverity::info, estring("  O(1) event notification is supported."));
        if (features & EV_FEATURE_FDS)
          Log_(LogSeverity::info, estring("  All FD types are supported."));
        Log_(LogSeverity::info, estring(""));
      }
      else
        Log_(LogSeverity::error, estring("Failed to create event_base : network probably won't work (and crash) !"));
    }

    // Every event is freed before the base it was made on, and the TLS contexts are freed last.
    TSocketInterfaceManagerForLibEvent::~TSocketInterfaceManagerForLibEvent()
    {
      // Events whose sockets were never freed would otherwise be lost with the base.
      for (auto& entry : FSocketToEvent)
        if (entry.second != nullptr)
          event_free(entry.second);
      FSocketToEvent.clear();
      if (FFlushEvent != nullptr)
        event_free(FFlushEvent);
      if (FStepEndEvent != nullptr)
        event_free(FStepEndEvent);
      if (FStepEndTimer >= 0)
        ::close(FStepEndTimer);
      if (FEventBase != nullptr)
        event_base_free(FEventBase);
      if (FSslServerContext != nullptr)
        SSL_CTX_free(FSslServerContext);
      if (FSslClientContext != nullptr)
        SSL_CTX_free(FSslClientContext);
    }

    void TSocketInterfaceManagerForLibEvent::FreeSocketInterface(ISocketInterface* parSocket)
    {
      // Sockets without an entry are ignored; for known ones the event is freed before the entry
      // is erased.
      auto it = FSocketToEvent.find(parSocket);
      if (it == FSocketToEvent.end())
        return;
      if (it->second != nullptr)
        event_free(it->second);
      FSocketToEvent.Erase_ReturnWasInContainer(parSocket);
    }

    bool TSocketInterfaceManagerForLibEvent::HasEventFor(ISocketInterface* parSocket) const { return FSocketToEvent.find(parSocket) != FSocketToEvent.end(); }

    void TSocketInterfaceManagerForLibEvent::SetCallbackForSocket(ISocketInterface* parSocket, bool parListenRead, bool parListenWrite, int parTimeOutSecond,
                                                                  TEventCallback parCallback, void* parDataToGetWhenTriggered)
    {
      // operator[] creates the entry if it is missing, and any earlier event for the socket is
      // freed, so each socket has at most one event.
      event*& slot = FSocketToEvent[parSocket];
      if (slot != nullptr)
      {
        event_free(slot);
        slot = nullptr;
      }
      // EV_PERSIST keeps the event armed after it fires. A timeout applies only from 1 second:
      // with 5, the callback gets EV_TIMEOUT whenever 5 seconds pass without the socket becoming
      // ready. With 0 or less, the event waits with no timeout.
      short interest = EV_PERSIST;
      if (parListenRead)
        interest |= EV_READ;
      if (parListenWrite)
        interest |= EV_WRITE;
      if (parTimeOutSecond >= 1)
        interest |= EV_TIMEOUT;
      const SOCKET fd = parSocket->GetRealSocket();
      // An invalid descriptor is only logged; creating the event is still attempted.
      if (fd == INVALID_SOCKET_DESCRIPTOR)
        Log_(LogSeverity::error, estring("TSocketInterfaceManagerForLibEvent::SetCallbackForSocket() -> parSocket is not valid !"));
      event* created = FEventBase != nullptr ? event_new(FEventBase, fd, interest, parCallback, parDataToGetWhenTriggered) : nullptr;
      if (created == nullptr)
      {
        // The entry made by operator[] is removed, so HasEventFor is false for a socket that has
        // no event.
        FSocketToEvent.Erase_ReturnWasInContainer(parSocket);
        Log_(LogSeverity::error, estring("TSocketInterfaceManagerForLibEvent::SetCallbackForSocket() -> Failed to create event !"));
        return;
      }
      const timeval period = {parTimeOutSecond, 0};
      event_add(created, parTimeOutSecond >= 1 ? &period : nullptr);
      slot = created;
    }

    void TSocketInterfaceManagerForLibEvent::SetDataCallbackForBufferEventSocket(TBufferEventSocket* parSocket, bool parListenRead, bool parListenWrite,
                                                                                 TBufferEventDataCallback parCallback)
    {
      // Only the directions asked for get the new callback; the other direction keeps its own.
      if (parListenRead)
        parSocket->SetReadCallback(parCallback);
      if (parListenWrite)
        parSocket->SetWriteCallback(parCallback);
      parSocket->ActualizeCallbacks();
    }

    void TSocketInterfaceManagerForLibEvent::SetErrorCallbackForBufferEventSocket(TBufferEventSocket* parSocket, TBufferEventErrorCallback parCallback)
    {
      parSocket->SetErrorCallback(parCallback);
      parSocket->ActualizeCallbacks();
    }

    void TSocketInterfaceManagerForLibEvent::SetDataToGetWhenTriggeredForBufferEventSocket(TBufferEventSocket* parSocket, void* parData)
    {
      parSocket->SetDataToGet(parData);
      parSocket->ActualizeCallbacks();
    }

    void TSocketInterfaceManagerForLibEvent::SetTimeoutForBufferEventSocket(TBufferEventSocket* parSocket, long parTimeOutInSeconds)
    {
      parSocket->SetTimeout(parTimeOutInSeconds);
    }

    void TSocketInterfaceManagerForLibEvent::CreateStepEndTimer_()
    {
      // The timer is non-blocking and closed on exec.
      FStepEndTimer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
      if (FStepEndTimer < 0)
        return;
      // Edge-triggered: each expiry wakes the loop once, and arming the timer
      // again clears it, so the timer is never read.
      FStepEndEvent = event_new(
        FEventBase, FStepEndTimer, EV_READ | EV_PERSIST | EV_ET, [](int, short, void* parManager) { static_cast<TSocketInterfaceManagerForLibEvent*>(parManager)->FStepEnded = true; },
        this);
      // On any failure the descriptor is closed and FStepEndTimer is set to -1, which sends
      // ProcessNetworkEvent down its loop-exit path.
      if (FStepEndEvent != nullptr && event_add(FStepEndEvent, nullptr) == 0)
        return;
      if (FStepEndEvent != nullptr)
        event_free(FStepEndEvent);
      FStepEndEvent = nullptr;
      ::close(FStepEndTimer);
      FStepEndTimer = -1;
    }

    void TSocketInterfaceManagerForLibEvent::ProcessNetworkEvent(unsigned parTimeOutInMs)
    {
      if (FEventBase == nullptr)
        return;
      // Flushing first sends data queued since the last step before the loop waits.
      FlushOutputs();
      // Zero runs one pass that handles whatever is ready and never blocks.
      if (parTimeOutInMs == 0)
      {
        event_base_loop(FEventBase, EVLOOP_ONCE | EVLOOP_NONBLOCK);
        return;
      }
      // it_interval stays zero, so the timer fires once. For example, 1500 ms becomes 1 second
      // plus 500000000 ns.
      itimerspec step{};
      step.it_value.tv_sec = static_cast<time_t>(parTimeOutInMs / 1000);
      step.it_value.tv_nsec = static_cast<long>(parTimeOutInMs % 1000) * 1000000L;
      if (FStepEndEvent != nullptr && timerfd_settime(FStepEndTimer, 0, &step, nullptr) == 0)
      {
        // Cleared only after the timer is armed; the timer's callback sets it back.
        // event_base_loop returns nonzero on error or when no event is pending, which also ends
        // the wait.
        FStepEnded = false;
        // Each round waits once and runs what became due; a callback that asks
        // the loop to stop ends the pass early.
        while (!FStepEnded)
          if (event_base_loop(FEventBase, EVLOOP_ONCE) != 0 || event_base_got_break(FEventBase) != 0 || event_base_got_exit(FEventBase) != 0)
            break;
        return;
      }
      // Without the timer, the loop exits after the same span: 1500 ms gives {1, 500000}, and
      // dispatch runs until then.
      const timeval exitAfter = {static_cast<time_t>(parTimeOutInMs / 1000), static_cast<suseconds_t>((parTimeOutInMs % 1000) * 1000)};
      event_base_loopexit(FEventBase, &exitAfter);
      event_base_dispatch(FEventBase);
    }

    void TSocketInterfaceManagerForLibEvent::QueueOutputFlush(TBufferEventSocket* parSocket)
    {
      // The flag is set here; FlushOutputs and ForgetOutputFlush clear it.
      parSocket->FQueuedForFlush = true;
      FOutputsToFlush.push_back(parSocket);
      // Run at the end of the loop's current pass; outside the loop, the next
      // ProcessNetworkEvent flushes first and takes the activation back.
      if (FFlushEvent != nullptr)
        event_active(FFlushEvent, EV_TIMEOUT, 1);
    }

    void TSocketInterfaceManagerForLibEvent::ForgetOutputFlush(TBufferEventSocket* parSocket)
    {
      // Entries are nulled rather than erased, so the indices stay valid if this runs from a
      // callback inside FlushOutputs.
      parSocket->FQueuedForFlush = false;
      for (TBufferEventSocket*& queued : FOutputsToFlush)
        if (queued == parSocket)
          queued = nullptr;
    }

    void TSocketInterfaceManagerForLibEvent::FlushOutputs()
    {
      // By index: a write callback may close sockets of the list or queue more.
      for (size_t i = 0; i < FOutputsToFlush.size(); ++i)
      {
        TBufferEventSocket* socket = FOutputsToFlush[i];
        if (socket == nullptr)
          continue;
        // The entry and the flag are cleared before flushing. A socket that queues itself again
        // from its own flush therefore gets a new entry, which is handled later in this same pass.
        FOutputsToFlush[i] = nullptr;
        socket->FQueuedForFlush = false;
        socket->FlushOutput_();
      }
      // event_del takes back any pending activation, since everything queued has now been flushed.
      FOutputsToFlush.clear();
      if (FFlushEvent != nullptr)
        event_del(FFlushEvent);
    }

    // ---- TRateLimitingGroup

    TRateLimitingGroup::~TRateLimitingGroup()
    {
      // The group is freed before the config it was made from.
      if (FGroup != nullptr)
        bufferevent_rate_limit_group_free(FGroup);
      if (FConfig != nullptr)
        ev_token_bucket_cfg_free(FConfig);
    }

    void TRateLimitingGroup::ConfigureRateLimiting(TSocketInterfaceManagerForLibEvent* parManager, size_t parRate, size_t parBurst, const timeval* parFrequency)
    {
      if (FConfig != nullptr)
        ev_token_bucket_cfg_free(FConfig);
      // Reading and writing get the same limits. The rate is bytes per tick of parFrequency, and
      // the tick is one second when that is null. For example, a rate of 1000 and a burst of 4000
      // refill 1000 bytes per tick in each direction, with at most 4000 spent at once.
      FConfig = ev_token_bucket_cfg_new(parRate, parBurst, parRate, parBurst, parFrequency);
      // If the new config cannot be made, an existing group keeps its previous settings.
      if (FConfig == nullptr)
        return;
      // Without an event base no group is made, and AddConnectionToRateLimiting then refuses every
      // socket.
      if (FGroup != nullptr)
        bufferevent_rate_limit_group_set_cfg(FGroup, FConfig);
      else if (parManager->FEventBase != nullptr)
        FGroup = bufferevent_rate_limit_group_new(parManager->FEventBase, FConfig);
    }

    bool TRateLimitingGroup::AddConnectionToRateLimiting(TBufferEventSocket* parSocket)
    {
      if (FGroup == nullptr || parSocket == nullptr || parSocket->IsClosed())
        return false;
      if (bufferevent_add_to_rate_limit_group(parSocket->FBufferEvent, FGroup) != 0)
        return false;
      // FRateLimitingGroup is recorded only after libevent has accepted the socket.
      parSocket->FRateLimitingGroup = FGroup;
      return true;
    }

    bool TRateLimitingGroup::RemoveConnectionFromRateLimiting(TBufferEventSocket* parSocket)
    {
      // A null or closed socket has nothing to remove, so it counts as success.
      if (parSocket == nullptr || parSocket->IsClosed())
        return true;
      parSocket->FRateLimitingGroup = nullptr;
      return bufferevent_remove_from_rate_limit_group(parSocket->FBufferEvent) == 0;
    }

    void RouteLibEventLogging(void (*parLog)(int, const char*), void (*parFatal)(int))
    {
      // libevent's log and fatal callbacks are process-wide, so this routes messages from every
      // event base.
      event_set_log_callback(parLog);
      event_set_fatal_callback(parFatal);
    }

    // ---- Listening

    TNativeSocket* CreateNewListenConnectionSocket(TSocketInterfaceManager* parSocketInterfaceManager, uint16_t parPort)
    {
      // Eight bytes hold the longest port, 65535, plus the terminator.
      char port[8];
      std::snprintf(port, sizeof(port), "%u", unsigned(parPort));
      return CreateNewListenConnectionSocket(parSocketInterfaceManager, port);
    }

    TNativeSocket* CreateNewListenConnectionSocket(TSocketInterfaceManager* parSocketInterfaceManager, const char* parPort)
    {
      TNativeSocket* socket = nullptr;
      // IPv6 is tried first because, with V6ONLY off, one socket then serves both families.
      TListenOutcome_ outcome = ListenOnFamily_(parSocketInterfaceManager, AF_INET6, parPort, socket);
      // A machine without IPv6 makes no IPv6 socket at all: listen on IPv4 alone.
      if (outcome == TListenOutcome_::NoSocketMade)
        outcome = ListenOnFamily_(parSocketInterfaceManager, AF_INET, parPort, socket);
      if (outcome == TListenOutcome_::Listening)
        return socket;
      // Listen failures were already logged where they happened; every other failure adds a
      // general error.
      if (outcome != TListenOutcome_::ListenFailed)
        Log_(LogSeverity::error, estring("Server Error : Users won't be able to connect to MMS"));
      return nullptr;
    }
  }
}
