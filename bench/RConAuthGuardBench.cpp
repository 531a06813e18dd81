// The console's wrong-password book: the cost of one wrong password with the
// book full at 1,000 to 65,536 sources, from a fresh source (charged to its
// network, and past the networks' book to the shared record and the marks) and
// from a source already in it (it moves to the back). The time should not grow
// with the book. No library has this book, so no peer.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "ServerTools/Headers/RConSocket.h"
#include "BenchCore.h"
#include "BenchReport.h"

namespace
{
  using namespace Kovan;
  using namespace Kovan::ServerTools;

  // Distinct sources: even indices IPv4 addresses, odd ones IPv6 /64s.
  TRConSource SourceFor(uint32_t parIndex)
  {
    sockaddr_storage peer{};
    if (parIndex % 2 == 0)
    {
      auto& in = reinterpret_cast<sockaddr_in&>(peer);
      in.sin_family = AF_INET;
      in.sin_addr.s_addr = htonl(0x0A000000u + parIndex / 2);
    }
    else
    {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(peer);
      in6.sin6_family = AF_INET6;
      const uint32_t prefix = htonl(parIndex / 2);
      std::memcpy(in6.sin6_addr.s6_addr + 4, &prefix, 4);
    }
    return RConSourceOf(peer);
  }

  TRConSettings Settings(size_t parBook)
  {
    TRConSettings settings;
    settings.LockoutFailures = 1u << 30;  // nothing locked, nothing forgotten: the bounds alone act
    settings.NetworkLockoutFailures = 1u << 30;
    settings.LockoutSeconds = 1e6;
    settings.MaxGuardedSources = parBook;
    return settings;
  }

  void BM_FreshSource(benchmark::State& state)
  {
    KovBench::StartStringsOnce();
    const uint32_t book = uint32_t(state.range(0));
    const TRConSettings settings = Settings(book);
    TRConAuthGuard guard(settings);
    const THighPerformanceCounter now(1000000000ull);
    uint32_t next = 0;
    for (; next < book; ++next)
      guard.RecordFailure(SourceFor(next), now);
    // Never seen before, whatever the number of iterations: IPv6 /64s counted
    // upwards, past the IPv4 addresses and the /64s that filled the book.
    TRConSource fresh;
    fresh.Family = AF_INET6;
    for (auto _ : state)
    {
      ++next;
      std::memcpy(fresh.Bytes, &next, sizeof next);
      fresh.Bytes[7] = 0xFF;
      benchmark::DoNotOptimize(guard.RecordFailure(fresh, now));
    }
    if (guard.GetTrackedCount() != book)
      state.SkipWithError("the book left its bound");
  }

  void BM_KnownSource(benchmark::State& state)
  {
    KovBench::StartStringsOnce();
    const uint32_t book = uint32_t(state.range(0));
    const TRConSettings settings = Settings(book);
    TRConAuthGuard guard(settings);
    const THighPerformanceCounter now(1000000000ull);
    std::vector<TRConSource> known;
    for (uint32_t i = 0; i < book; ++i)
    {
      known.push_back(SourceFor(i));
      guard.RecordFailure(known.back(), now);
    }
    // The front each time: the source whose last failure is oldest.
    size_t i = 0;
    for (auto _ : state)
    {
      benchmark::DoNotOptimize(guard.RecordFailure(known[i], now));
      i = i + 1 == known.size() ? 0 : i + 1;
    }
  }

  void BookSizes(benchmark::internal::Benchmark* b) { KovBench::Sizes(b, "sources", {1000, 8192, 65536}); }
}

BENCHMARK(BM_FreshSource)->Name("WrongPasswordFreshSource/Kovan::TRConAuthGuard")->Apply(BookSizes);
BENCHMARK(BM_KnownSource)->Name("WrongPasswordKnownSource/Kovan::TRConAuthGuard")->Apply(BookSizes);
