// Answers server-information queries over UDP: "getinfos " and four bytes get
// back those four bytes and the session's reportable properties in name order.
// The session's property table owns one, feeds it every visible property and
// switches it on while the server is reachable through the match-making server.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>

#include "KovCore/Headers/KovString.h"

struct sockaddr_storage;

namespace Kovan
{
  namespace Network
  {
    class TUdpSocket;
    class TSocketInterfaceManagerForLibEvent;
  }

  namespace Dedicated
  {
    // A small token bucket per source address: the answer is many times larger
    // than the query, so without it anyone could aim answers at a victim by
    // spoofing its address. A server browser's few queries always pass.
    class TQueryRateLimiter
    {
    public:
      static constexpr double BURST = 8;            // queries a quiet address may send at once
      static constexpr double RATE_PER_SECOND = 4;  // refill
      static constexpr size_t MAX_SOURCES = 4096;   // addresses remembered at most

      // Takes one token of the source's bucket; false when it is empty.
      bool Allow(const sockaddr_storage& parSource, double parNowMs);

    private:
      struct TKey
      {
        uint8_t Bytes[16];
        bool operator<(const TKey& parOther) const noexcept { return std::memcmp(Bytes, parOther.Bytes, sizeof(Bytes)) < 0; }
      };
      struct TBucket
      {
        double Tokens;
        double LastMs;
      };
      void Forget_(double parNowMs);

      std::map<TKey, TBucket> FBuckets;
    };

    class TDedicatedSessionServerInfoReporting
    {
    public:
      // The longest answer: one datagram of the receive buffer's size less one.
      static constexpr size_t MAX_ANSWER_SIZE = 2047;

      // On the main server task's socket manager and client port.
      TDedicatedSessionServerInfoReporting();
      // On the given manager and port (network byte order); tests use it.
      TDedicatedSessionServerInfoReporting(Network::TSocketInterfaceManagerForLibEvent* parManager, uint16_t parPortInNetworkOrder);
      ~TDedicatedSessionServerInfoReporting();
      TDedicatedSessionServerInfoReporting(const TDedicatedSessionServerInfoReporting&) = delete;
      TDedicatedSessionServerInfoReporting& operator=(const TDedicatedSessionServerInfoReporting&) = delete;

      // Opens (again) the UDP socket on the port; false (and a fatal line) when it
      // cannot be created or bound.
      bool OpenSocket();
      bool CloseSocket();

      // While off, a query is answered with the single byte 0x01 after its echo.
      void StartReporting();
      void StopReporting();
      bool IsReporting() const { return FReportingEnabled; }
      // No query is answered any more, not even with the "off" answer: the
      // socket is closed, as it goes unserved while the match-making link is
      // down. For a server going away, which browsers must stop listing.
      void StopAnswering();

      // False without any change when the name or the value holds a byte below
      // 0x20 or above 0x7F: the previous value goes on being reported.
      bool SetProperty(const estring& parKey, const estring& parValue);
      void DelProperty(const estring& parKey);

      // Drains the socket and answers every well-formed query.
      void OnPacketReceived();

      // The block that follows the echoed bytes (built on demand, cached).
      const estring& GetPropertyBlock();
      // The size of the answer while reporting is on, and what it would be were
      // parKey set to parValue (a value SetProperty refuses changes nothing).
      size_t GetAnswerSize() const;
      size_t GetAnswerSizeWith(const estring& parKey, const estring& parValue) const;

    private:
      void UpdateCachedPropertyBlock_IFN();

      Network::TUdpSocket* FSocket = nullptr;
      std::map<estring, estring> FServerProperties; // ascending name order
      estring FCachedPropertyBlock;                 // empty: rebuild before the next answer
      bool FReportingEnabled = false;
      Network::TSocketInterfaceManagerForLibEvent* FManager = nullptr;
      uint16_t FPortInNetworkOrder = 0;
      TQueryRateLimiter FRateLimiter;
    };
  }
}
