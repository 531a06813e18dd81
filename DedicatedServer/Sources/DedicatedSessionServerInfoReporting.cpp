/*
 * Answers UDP queries for the server's properties on a port given in network byte order. A query
 * must be exactly "getinfos " followed by 4 bytes. The reply echoes those 4 bytes and then a
 * property block in which every key and value is followed by 0x01, with one 0x01 at the start. The
 * block is rebuilt lazily and cached, and every change to the properties or to the reporting flag
 * empties the cache. While reporting is stopped, the block is a single 0x01. A token bucket per
 * source address limits how often each address is answered. The socket callback drains every
 * pending datagram in one pass.
 */
#include "DedicatedServer/Headers/DedicatedSessionServerInfoReporting.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "DedicatedServer/Headers/MainServerTask.h"
#include "KovCore/Headers/Timers.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "KovNetworkBase/Headers/SocketManager.h"
#include "KovNetworkBase/Headers/Sockets.h"

namespace Kovan
{
  namespace Dedicated
  {
    namespace LogSeverity = Network::LogSeverity;

    namespace
    {
      constexpr char QUERY_PREFIX_[] = "getinfos ";
      // The prefix length without its terminating null: "getinfos " is 9 characters.
      constexpr size_t QUERY_PREFIX_SIZE_ = 9;
      // 9 prefix bytes plus the 4 bytes that are echoed back, so a valid query is exactly 13
      // bytes.
      constexpr size_t QUERY_SIZE_ = QUERY_PREFIX_SIZE_ + 4;
      constexpr size_t RECEIVE_BUFFER_SIZE_ = 2048;

      void Log_(LogSeverity::Type parSeverity, const estring& parText) { Network::NetworkLog(parSeverity, parText.c_str()); }

      // Control characters and every byte from 0x80 up (compared as signed chars).
      bool IsReportable_(const estring& parText)
      {
        for (size_t i = 0; i < parText.size(); ++i)
          if (static_cast<signed char>(parText.c_str()[i]) < 32)
            return false;
        return true;
      }

      void CallbackPacketReceived(int, short parWhat, void* parData)
      {
        if ((parWhat & 0x02) != 0 && parData != nullptr)
          static_cast<TDedicatedSessionServerInfoReporting*>(parData)->OnPacketReceived();
      }
    }

    // ---- TQueryRateLimiter

    bool TQueryRateLimiter::Allow(const sockaddr_storage& parSource, double parNowMs)
    {
      // The key is zeroed first and holds only the address bytes: an IPv4 source uses its first 4
      // bytes, the port is ignored, and all ports of one host share a bucket.
      TKey key;
      std::memset(&key, 0, sizeof(key));
      if (parSource.ss_family == AF_INET)
        std::memcpy(key.Bytes, &reinterpret_cast<const sockaddr_in&>(parSource).sin_addr, 4);
      else if (parSource.ss_family == AF_INET6)
        std::memcpy(key.Bytes, &reinterpret_cast<const sockaddr_in6&>(parSource).sin6_addr, 16);
      auto it = FBuckets.find(key);
      if (it == FBuckets.end())
      {
        // Before refusing a new address at the MAX_SOURCES limit, idle buckets are dropped to make
        // room.
        if (FBuckets.size() >= MAX_SOURCES)
          Forget_(parNowMs);
        if (FBuckets.size() >= MAX_SOURCES)
          return false;  // every bucket is busy: a flood from many addresses
        // A new source starts with a full bucket of BURST tokens, so it can be answered BURST
        // times at once.
        it = FBuckets.emplace(key, TBucket{double(BURST), parNowMs}).first;
      }
      TBucket& bucket = it->second;
      // Tokens refill at RATE_PER_SECOND per 1000 ms and are capped at BURST. With a rate of 2, a
      // gap of 500 ms adds 1 token. Each answer spends one token, and fewer than 1 token means a
      // refusal.
      bucket.Tokens += (parNowMs - bucket.LastMs) * RATE_PER_SECOND / 1000.0;
      if (bucket.Tokens > BURST)
        bucket.Tokens = BURST;
      bucket.LastMs = parNowMs;
      if (bucket.Tokens < 1.0)
        return false;
      bucket.Tokens -= 1.0;
      return true;
    }

    // A bucket idle for at least BURST * 1000 / RATE_PER_SECOND ms would be full again. Dropping
    // it loses nothing, since the address would get a full new bucket anyway.
    void TQueryRateLimiter::Forget_(double parNowMs)
    {
      // A bucket that has filled up again says nothing more than a new one.
      const double refillMs = BURST * 1000.0 / RATE_PER_SECOND;
      for (auto it = FBuckets.begin(); it != FBuckets.end();)
      {
        if (parNowMs - it->second.LastMs >= refillMs)
          it = FBuckets.erase(it);
        else
          ++it;
      }
    }

    // ---- TDedicatedSessionServerInfoReporting

    TDedicatedSessionServerInfoReporting::TDedicatedSessionServerInfoReporting()
      : FManager(TMainServerTask::Instance() != nullptr ? TMainServerTask::Instance()->FSocketInterfaceManager : nullptr),
        FPortInNetworkOrder(TMainServerTask::Instance() != nullptr ? TMainServerTask::Instance()->FDedicatedClientPortInNetworkOrder : 0)
    {
      // Takes the manager and the port from the main task when it exists, or null and 0 otherwise,
      // then opens the socket at once.
      OpenSocket();
    }

    TDedicatedSessionServerInfoReporting::TDedicatedSessionServerInfoReporting(Network::TSocketInterfaceManagerForLibEvent* parManager,
                                                                               uint16_t parPortInNetworkOrder)
      : FManager(parManager), FPortInNetworkOrder(parPortInNetworkOrder)
    {
      OpenSocket();
    }

    TDedicatedSessionServerInfoReporting::~TDedicatedSessionServerInfoReporting()
    {
      Network::CloseAndDeleteSocket(FSocket);
    }

    bool TDedicatedSessionServerInfoReporting::OpenSocket()
    {
      // Any previous socket is closed first, so OpenSocket can be called again to reopen.
      Network::CloseAndDeleteSocket(FSocket);
      const int fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
      if (fd < 0)
      {
        Log_(LogSeverity::fatal, "Failed opening client reporting socket (error : " + Network::GetErrorAsString(errno) + ")");
        return false;
      }
      if (!Network::SetSocketModeNonBlocking(fd))
      {
        const int error = errno;
        ::close(fd);
        Log_(LogSeverity::fatal, "Failed setting socket in non blocking mode (error : " + Network::GetErrorAsString(error) + ")");
        return false;
      }
      // The socket object takes ownership of fd from here. A failed bind closes it through
      // FSocket, and OnPacketReceived then returns early because the socket is closed.
      FSocket = new Network::TUdpSocket(fd, FManager);
      sockaddr_in address;
      std::memset(&address, 0, sizeof(address));
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_ANY);
      address.sin_port = FPortInNetworkOrder;
      const int one = 1;
      if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0)
        Log_(LogSeverity::warn, "Failed setting SO_REUSEADDR socket option for reporting socket (" + Network::GetErrorAsString(errno) + ")");
      if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
      {
        const int error = errno;
        FSocket->Close();
        Log_(LogSeverity::fatal, "Failed to bind reporting socket (" + Network::GetErrorAsString(error) + ")");
        return false;
      }
      if (FManager != nullptr)
        FManager->SetCallbackForSocket(FSocket, true, false, -1, CallbackPacketReceived, this);
      Log_(LogSeverity::info, estring("ServerPropertyReporting listening for client !"));
      return true;
    }

    bool TDedicatedSessionServerInfoReporting::CloseSocket()
    {
      if (FSocket == nullptr)
        return false;
      Network::CloseAndDeleteSocket(FSocket);
      return true;
    }

    void TDedicatedSessionServerInfoReporting::StartReporting()
    {
      FReportingEnabled = true;
      // A query answered while off cached the "off" block: never repeat it now.
      FCachedPropertyBlock.clear();
    }

    void TDedicatedSessionServerInfoReporting::StopReporting()
    {
      FReportingEnabled = false;
      FCachedPropertyBlock.clear();
    }

    void TDedicatedSessionServerInfoReporting::StopAnswering()
    {
      StopReporting();
      CloseSocket();
    }

    bool TDedicatedSessionServerInfoReporting::SetProperty(const estring& parKey, const estring& parValue)
    {
      // Keys and values with a byte below 32 are refused, which keeps the 0x01 separator out of
      // them, so the block splits without ambiguity.
      if (!IsReportable_(parKey) || !IsReportable_(parValue))
        return false;
      FCachedPropertyBlock.clear();
      FServerProperties[parKey] = parValue;
      return true;
    }

    void TDedicatedSessionServerInfoReporting::DelProperty(const estring& parKey)
    {
      auto it = FServerProperties.find(parKey);
      if (it == FServerProperties.end())
        return;
      FCachedPropertyBlock.clear();
      FServerProperties.erase(it);
    }

    void TDedicatedSessionServerInfoReporting::UpdateCachedPropertyBlock_IFN()
    {
      if (!FReportingEnabled)
      {
        // While reporting is stopped, the block is just 0x01, and it is reset every time so that
        // StartReporting finds it to rebuild.
        FCachedPropertyBlock = "\x01";
        return;
      }
      // A block that is not empty is already current. With no properties the block stays empty, so
      // the answer is only the 4 echoed bytes.
      if (!FCachedPropertyBlock.empty() || FServerProperties.empty())
        return;
      // For example, the single property "map"="x" gives "\x01map\x01x\x01", which is 7 bytes, and
      // an answer of 11 bytes.
      estring block("\x01");
      for (const auto& entry : FServerProperties)
      {
        block += entry.first;
        block += '\x01';
        block += entry.second;
        block += '\x01';
      }
      FCachedPropertyBlock = block;
    }

    size_t TDedicatedSessionServerInfoReporting::GetAnswerSize() const
    {
      // The echoed bytes, then the leading 0x01 and each entry with its two 0x01.
      size_t size = 4;
      // The leading 0x01 exists only when there is at least one property, as in
      // UpdateCachedPropertyBlock_IFN. For "map"="x" this gives 4 + 1 + 3 + 1 + 2 = 11.
      if (!FServerProperties.empty())
        size += 1;
      for (const auto& entry : FServerProperties)
        size += entry.first.size() + entry.second.size() + 2;
      return size;
    }

    size_t TDedicatedSessionServerInfoReporting::GetAnswerSizeWith(const estring& parKey, const estring& parValue) const
    {
      size_t size = GetAnswerSize();
      // A pair that SetProperty would refuse leaves the size unchanged.
      if (!IsReportable_(parKey) || !IsReportable_(parValue))
        return size;
      auto found = FServerProperties.find(parKey);
      if (found != FServerProperties.end())
        return size - found->second.size() + parValue.size();
      return size + (FServerProperties.empty() ? 1 : 0) + parKey.size() + parValue.size() + 2;
    }

    const estring& TDedicatedSessionServerInfoReporting::GetPropertyBlock()
    {
      UpdateCachedPropertyBlock_IFN();
      return FCachedPropertyBlock;
    }

    void TDedicatedSessionServerInfoReporting::OnPacketReceived()
    {
      if (FSocket == nullptr || FSocket->IsClosed())
        return;
      char buffer[RECEIVE_BUFFER_SIZE_];
      for (;;)
      {
        sockaddr_storage source;
        std::memset(&source, 0, sizeof(source));
        size_t sourceSize = sizeof(source);
        // Reads until the socket reports it would block, so every datagram queued at this callback
        // is handled.
        const ptrdiff_t received = FSocket->ReceiveFrom(buffer, sizeof(buffer), reinterpret_cast<sockaddr*>(&source), &sourceSize);
        if (received < 0)
        {
          const int error = errno;
          // EAGAIN and EWOULDBLOCK mean the queue is empty. ECONNRESET is also passed over without
          // a log; the others are logged. Every error ends this pass.
          if (error != EAGAIN && error != EWOULDBLOCK && error != ECONNRESET)
            Log_(LogSeverity::error, "Error during recvfrom reporting socket (error : " + Network::GetErrorAsString(error) + ")");
          return;
        }
        const size_t size = static_cast<size_t>(received);
        // The rate limiter is consulted only for well-formed 13-byte queries, so other datagrams
        // never spend a token. Its clock is milliseconds measured from a default-constructed
        // counter.
        if (size == QUERY_SIZE_ && std::memcmp(buffer, QUERY_PREFIX_, QUERY_PREFIX_SIZE_) == 0 &&
            FRateLimiter.Allow(source, GetHighPerformanceDeltaTimeInMilliSec(THighPerformanceCounter(), GetHighPerformanceCounter())))
        {
          UpdateCachedPropertyBlock_IFN();
          // A block that would not fit in MAX_ANSWER_SIZE with the 4 echoed bytes gets no answer,
          // and the pass returns without reading any more datagrams.
          if (4 + FCachedPropertyBlock.size() > MAX_ANSWER_SIZE)
            return;
          char answer[MAX_ANSWER_SIZE];
          // The 4 bytes after the prefix are echoed first, so the asker can match the answer to
          // its query.
          std::memcpy(answer, buffer + QUERY_PREFIX_SIZE_, 4);
          std::memcpy(answer + 4, FCachedPropertyBlock.c_str(), FCachedPropertyBlock.size());
          FSocket->SendTo(answer, 4 + FCachedPropertyBlock.size(), reinterpret_cast<sockaddr*>(&source), sourceSize);
        }
        // A datagram of zero bytes ends the pass.
        if (size == 0)
          return;
      }
    }
  }
}
