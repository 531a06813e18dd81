// TFastHashMap beside std::unordered_map, absl::flat_hash_map,
// boost::unordered_flat_map and tsl::ordered_map on the same keys in the same
// run: insert, find (hit and miss), erase, iterate and a steady-state churn
// loop, at 10 to 10^6 elements, for u32 keys.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <boost/unordered/unordered_flat_map.hpp>
#include <tsl/ordered_map.h>

#include "KovCore/Headers/PerformanceContainers.h"

namespace
{
  using namespace Kovan;

  // A bijection on u32, so keys i and j differ whenever i and j do.
  inline uint32_t MixIndex(uint32_t x)
  {
    x ^= x >> 16;
    x *= 0x85EBCA6Bu;
    x ^= x >> 13;
    x *= 0xC2B2AE35u;
    x ^= x >> 16;
    return x;
  }

  // Keys 0..N-1 are stored; N..2N-1 are the misses. Lookups run in a shuffled order.
  struct TKeys
  {
    std::vector<uint32_t> Present;
    std::vector<uint32_t> Absent;
    std::vector<uint32_t> LookupOrder;
    std::vector<uint32_t> Fresh; // for churn

    explicit TKeys(size_t n)
    {
      for (uint32_t i = 0; i < n; ++i)
      {
        Present.push_back(MixIndex(i));
        Absent.push_back(MixIndex(static_cast<uint32_t>(n) + i));
      }
      LookupOrder.resize(n);
      for (uint32_t i = 0; i < n; ++i)
        LookupOrder[i] = MixIndex(i * 7u + 3u) % static_cast<uint32_t>(n);
      for (uint32_t i = 0; i < 1u << 16; ++i)
        Fresh.push_back(MixIndex(static_cast<uint32_t>(2 * n) + i));
    }
  };

  // The same few operations, spelled for each container.
  struct TKovanOps
  {
    using TMap = TFastHashMap<uint32_t, uint32_t>;
    static void Insert(TMap& m, uint32_t k, uint32_t v) { m.Insert_KeepOldIFN(k, v); }
    static bool Find(const TMap& m, uint32_t k) { return m.FindDataIFP(k) != nullptr; }
    static void Erase(TMap& m, uint32_t k) { m.Erase_ReturnWasInContainer(k); }
  };

  template <class M>
  struct TStdLikeOps
  {
    using TMap = M;
    static void Insert(TMap& m, uint32_t k, uint32_t v) { m.emplace(k, v); }
    static bool Find(const TMap& m, uint32_t k) { return m.find(k) != m.end(); }
    static void Erase(TMap& m, uint32_t k) { m.erase(k); }
  };

  // tsl::ordered_map's erase shifts every later element (O(n)); its
  // unordered_erase moves the last element into the hole, as TFastHashMap does.
  template <class M>
  struct TTslLikeOps : TStdLikeOps<M>
  {
    static void Erase(M& m, uint32_t k) { m.unordered_erase(k); }
  };

  using TStdOps = TStdLikeOps<std::unordered_map<uint32_t, uint32_t>>;
  using TAbslOps = TStdLikeOps<absl::flat_hash_map<uint32_t, uint32_t>>;
  using TBoostOps = TStdLikeOps<boost::unordered_flat_map<uint32_t, uint32_t>>;
  using TTslOps = TTslLikeOps<tsl::ordered_map<uint32_t, uint32_t>>;

  // Enough independent maps that every timed loop touches about 10^5 elements.
  size_t BatchFor(size_t n) { return n >= 100000 ? 1 : 100000 / n; }

  template <class Ops>
  void BM_Insert(benchmark::State& state)
  {
    const size_t n = static_cast<size_t>(state.range(0));
    const TKeys keys(n);
    const size_t batch = BatchFor(n);
    for (auto _ : state)
    {
      for (size_t b = 0; b < batch; ++b)
      {
        typename Ops::TMap m;
        for (size_t i = 0; i < n; ++i)
          Ops::Insert(m, keys.Present[i], static_cast<uint32_t>(i));
        benchmark::DoNotOptimize(m);
      }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch * n));
  }

  template <class Ops>
  void FindLoop(benchmark::State& state, bool parHit)
  {
    const size_t n = static_cast<size_t>(state.range(0));
    const TKeys keys(n);
    typename Ops::TMap m;
    for (size_t i = 0; i < n; ++i)
      Ops::Insert(m, keys.Present[i], static_cast<uint32_t>(i));
    const std::vector<uint32_t>& probe = parHit ? keys.Present : keys.Absent;
    const size_t rounds = BatchFor(n);
    for (auto _ : state)
    {
      size_t found = 0;
      for (size_t r = 0; r < rounds; ++r)
        for (uint32_t i : keys.LookupOrder)
          found += Ops::Find(m, probe[i]);
      benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rounds * n));
  }
  template <class Ops>
  void BM_FindHit(benchmark::State& state) { FindLoop<Ops>(state, true); }
  template <class Ops>
  void BM_FindMiss(benchmark::State& state) { FindLoop<Ops>(state, false); }

  template <class Ops>
  void BM_Erase(benchmark::State& state)
  {
    const size_t n = static_cast<size_t>(state.range(0));
    const TKeys keys(n);
    const size_t batch = BatchFor(n);
    std::vector<typename Ops::TMap> maps(batch);
    for (auto _ : state)
    {
      state.PauseTiming();
      for (auto& m : maps)
        for (size_t i = 0; i < n; ++i)
          Ops::Insert(m, keys.Present[i], static_cast<uint32_t>(i));
      state.ResumeTiming();
      for (auto& m : maps)
        for (uint32_t i : keys.LookupOrder)
          Ops::Erase(m, keys.Present[i]);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch * n));
  }

  template <class Ops>
  void BM_Iterate(benchmark::State& state)
  {
    const size_t n = static_cast<size_t>(state.range(0));
    const TKeys keys(n);
    typename Ops::TMap m;
    for (size_t i = 0; i < n; ++i)
      Ops::Insert(m, keys.Present[i], static_cast<uint32_t>(i));
    const size_t rounds = BatchFor(n);
    for (auto _ : state)
    {
      uint64_t sum = 0;
      for (size_t r = 0; r < rounds; ++r)
        for (const auto& e : m)
          sum += e.second;
      benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rounds * n));
  }

  // Steady state: each step erases one present key, inserts a fresh one and
  // looks one up, so the size stays N.
  template <class Ops>
  void BM_Churn(benchmark::State& state)
  {
    const size_t n = static_cast<size_t>(state.range(0));
    const TKeys keys(n);
    typename Ops::TMap m;
    std::vector<uint32_t> present = keys.Present;
    for (size_t i = 0; i < n; ++i)
      Ops::Insert(m, present[i], static_cast<uint32_t>(i));
    size_t step = 0;
    size_t found = 0;
    for (auto _ : state)
    {
      for (size_t s = 0; s < 1000; ++s, ++step)
      {
        const size_t victim = keys.LookupOrder[step % n];
        Ops::Erase(m, present[victim]);
        const uint32_t fresh = keys.Fresh[step & 0xFFFF] ^ static_cast<uint32_t>(step >> 16);
        present[victim] = fresh;
        Ops::Insert(m, fresh, 1);
        found += Ops::Find(m, present[keys.LookupOrder[(step * 31) % n]]);
      }
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 1000));
  }

  void Sizes(benchmark::internal::Benchmark* b) { b->Arg(10)->Arg(1000)->Arg(100000)->Arg(1000000); }

#define KOV_HASH_BENCH(op)                           \
  BENCHMARK_TEMPLATE(op, TKovanOps)->Apply(Sizes);   \
  BENCHMARK_TEMPLATE(op, TStdOps)->Apply(Sizes);     \
  BENCHMARK_TEMPLATE(op, TAbslOps)->Apply(Sizes);    \
  BENCHMARK_TEMPLATE(op, TBoostOps)->Apply(Sizes);   \
  BENCHMARK_TEMPLATE(op, TTslOps)->Apply(Sizes)

  KOV_HASH_BENCH(BM_Insert);
  KOV_HASH_BENCH(BM_FindHit);
  KOV_HASH_BENCH(BM_FindMiss);
  KOV_HASH_BENCH(BM_Erase);
  KOV_HASH_BENCH(BM_Iterate);
  KOV_HASH_BENCH(BM_Churn);
}
