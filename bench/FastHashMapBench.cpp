// TFastHashMap beside std::unordered_map, absl::flat_hash_map,
// boost::unordered_flat_map and tsl::ordered_map on the same keys in the same
// run: insert, find (hit and miss), erase, iterate and a steady-state churn
// loop, at 10 to 10^6 elements, for u32 keys and string keys (strings also
// looked up by C string).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <boost/unordered/unordered_flat_map.hpp>
#include <tsl/ordered_map.h>

#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/PerformanceContainers.h"
#include "KovCore/Headers/PerformanceContainersString.h"
#include "KovCore/Headers/SpecificHeapAllocators.h"
#include "BenchCore.h"
#include "BenchReport.h"

namespace
{
  using namespace Kovan;

  // A bijection on u32, so keys i and j differ whenever i and j do.
  inline uint32_t MixIndex(uint32_t x)
  {
    // Each xor with a right shift and each multiply by an odd constant can be undone modulo 2^32.
    // That makes the whole mix one-to-one, which the Present, Absent and Fresh key ranges rely on
    // to stay disjoint.
    x ^= x >> 16;
    x *= 0x85EBCA6Bu;
    x ^= x >> 13;
    x *= 0xC2B2AE35u;
    x ^= x >> 16;
    return x;
  }

  // Texts of 9 to 11 characters, every fourth with a tail that takes it past
  // any in-object room.
  std::string TextFor(uint32_t parIndex)
  {
    // Keys have no slash in the number part, so a tailed text cannot equal an untailed one.
    // Indices divisible by 4 get the 19-character tail, making them much longer than the rest.
    std::string text = "k" + std::to_string(MixIndex(parIndex));
    if (parIndex % 4 == 0)
      text += "/with-a-longer-tail";
    return text;
  }

  // Keys 0..N-1 are stored; N..2N-1 are the misses. Lookups run in a shuffled order.
  template <class TKey>
  struct TKeys
  {
    // Indices 0 to n-1 through the family's Make function.
    std::vector<TKey> Present;
    std::vector<TKey> Absent;
    std::vector<std::string> PresentTexts; // separate copies for lookups by C string
    std::vector<std::string> AbsentTexts;
    // Each entry is an index in [0, n) taken from the mix. Values can repeat, so the order
    // scatters lookups without being a strict permutation.
    std::vector<uint32_t> LookupOrder;
    // Built from indices 2n upward, so fresh keys are never among the present or the absent ones.
    std::vector<TKey> Fresh; // for churn

    template <class TMake>
    TKeys(size_t n, TMake parMake, size_t parFreshCount)
    {
      for (uint32_t i = 0; i < n; ++i)
      {
        Present.push_back(parMake(i));
        Absent.push_back(parMake(static_cast<uint32_t>(n) + i));
        // Text copies exist only for string keys, so the C-string lookups never point into the
        // keys themselves.
        if constexpr (!std::is_integral_v<TKey>)
        {
          PresentTexts.push_back(TextFor(i));
          AbsentTexts.push_back(TextFor(static_cast<uint32_t>(n) + i));
        }
      }
      LookupOrder.resize(n);
      for (uint32_t i = 0; i < n; ++i)
        LookupOrder[i] = MixIndex(i * 7u + 3u) % static_cast<uint32_t>(n);
      for (uint32_t i = 0; i < parFreshCount; ++i)
        Fresh.push_back(parMake(static_cast<uint32_t>(2 * n) + i));
    }
  };

  struct TU32Keys
  {
    using TKey = uint32_t;
    static uint32_t Make(uint32_t i) { return MixIndex(i); }
  };
  struct TStdStringKeys
  {
    using TKey = std::string;
    static std::string Make(uint32_t i) { return TextFor(i); }
  };
  struct TKovStringKeys
  {
    using TKey = estring;
    // The temporary text lives until the end of the full expression, so its c_str() stays valid
    // while the estring is built.
    static estring Make(uint32_t i) { return estring(TextFor(i).c_str()); }
  };

  // The same few operations, spelled for each container.
  template <class M, class TKeyFamily>
  struct TKovanOps
  {
    using TMap = M;
    using TKeysOf = TKeyFamily;
    using TKey = typename TKeyFamily::TKey;
    static void Insert(TMap& m, const TKey& k, uint32_t v) { m.Insert_KeepOldIFN(k, v); }
    template <class K>
    static bool Find(const TMap& m, const K& k) { return m.FindDataIFP(k) != nullptr; }
    static void Erase(TMap& m, const TKey& k) { m.Erase_ReturnWasInContainer(k); }
  };

  template <class M, class TKeyFamily>
  struct TStdLikeOps
  {
    using TMap = M;
    using TKeysOf = TKeyFamily;
    using TKey = typename TKeyFamily::TKey;
    static void Insert(TMap& m, const TKey& k, uint32_t v) { m.emplace(k, v); }
    template <class K>
    static bool Find(const TMap& m, const K& k) { return m.find(k) != m.end(); }
    static void Erase(TMap& m, const TKey& k) { m.erase(k); }
  };

  // tsl::ordered_map's erase shifts every later element (O(n)); its
  // unordered_erase moves the last element into the hole, as TFastHashMap does.
  template <class M, class TKeyFamily>
  struct TTslLikeOps : TStdLikeOps<M, TKeyFamily>
  {
    // Hides the inherited Erase, so Ops::Erase picks this one for the tsl aliases.
    static void Erase(M& m, const typename TKeyFamily::TKey& k) { m.unordered_erase(k); }
  };

  // Lets the peers look a std::string key up by C string without building a string.
  struct TTransparentHash
  {
    using is_transparent = void;
    // Both the stored std::string keys and a looked-up C string hash through string_view, so they
    // give the same hash. is_transparent lets find accept a const char* without building a string.
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
  };
  struct TTransparentEqual
  {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
  };

  using KovanU32 = TKovanOps<TFastHashMap<uint32_t, uint32_t>, TU32Keys>;
  using StdU32 = TStdLikeOps<std::unordered_map<uint32_t, uint32_t>, TU32Keys>;
  using AbslU32 = TStdLikeOps<absl::flat_hash_map<uint32_t, uint32_t>, TU32Keys>;
  using BoostU32 = TStdLikeOps<boost::unordered_flat_map<uint32_t, uint32_t>, TU32Keys>;
  using TslU32 = TTslLikeOps<tsl::ordered_map<uint32_t, uint32_t>, TU32Keys>;

  using KovanStr = TKovanOps<TStringFastHashMap<estring, uint32_t, CASE_SENSITIVE>, TKovStringKeys>;
  using StdStr = TStdLikeOps<std::unordered_map<std::string, uint32_t, TTransparentHash, TTransparentEqual>, TStdStringKeys>;
  using AbslStr = TStdLikeOps<absl::flat_hash_map<std::string, uint32_t>, TStdStringKeys>;
  using BoostStr = TStdLikeOps<boost::unordered_flat_map<std::string, uint32_t, TTransparentHash, TTransparentEqual>, TStdStringKeys>;
  using TslStr = TTslLikeOps<tsl::ordered_map<std::string, uint32_t, TTransparentHash, TTransparentEqual>, TStdStringKeys>;

  template <class Ops>
  TKeys<typename Ops::TKey> MakeKeys(size_t n, size_t parFreshCount = 0)
  {
    KovBench::StartStringsOnce();
    // Passes the family's static Make as a function pointer to the templated constructor.
    return TKeys<typename Ops::TKey>(n, &Ops::TKeysOf::Make, parFreshCount);
  }

  // Enough independent maps that every timed loop touches about 10^5 elements.
  size_t BatchFor(size_t n) { return n >= 100000 ? 1 : 100000 / n; }

  template <class Ops, class TMap>
  void Fill(TMap& m, const TKeys<typename Ops::TKey>& keys)
  {
    // Each key's value is its position in Present.
    for (size_t i = 0; i < keys.Present.size(); ++i)
      Ops::Insert(m, keys.Present[i], static_cast<uint32_t>(i));
  }

  template <class Ops>
  void BM_Insert(benchmark::State& state)
  {
    const size_t n = static_cast<size_t>(state.range(0));
    const auto keys = MakeKeys<Ops>(n);
    // Batch examples: n = 10 gives 10000 maps, n = 1000 gives 100, and n >= 100000 gives 1. Each
    // iteration therefore handles about 10^5 elements.
    const size_t batch = BatchFor(n);
    for (auto _ : state)
    {
      for (size_t b = 0; b < batch; ++b)
      {
        // A new empty map per batch entry: construction, growth and destruction are all timed.
        typename Ops::TMap m;
        Fill<Ops>(m, keys);
        benchmark::DoNotOptimize(m);
      }
    }
    // Items are iterations times batch times n; at n = 1000 that is 100000 per iteration.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch * n));
  }

  // parForm: 0 looks up by key object, 1 by C string (string keys only).
  template <class Ops>
  void FindLoop(benchmark::State& state, bool parHit, int parForm)
  {
    const size_t n = static_cast<size_t>(state.range(0));
    const auto keys = MakeKeys<Ops>(n);
    // Filled once before timing; only lookups are measured.
    typename Ops::TMap m;
    Fill<Ops>(m, keys);
    // Hits probe Present and misses probe Absent, which is disjoint from it.
    const auto& probe = parHit ? keys.Present : keys.Absent;
    const auto& texts = parHit ? keys.PresentTexts : keys.AbsentTexts;
    const size_t rounds = BatchFor(n);
    for (auto _ : state)
    {
      size_t found = 0;
      for (size_t r = 0; r < rounds; ++r)
      {
        if (parForm == 0)
        {
          for (uint32_t i : keys.LookupOrder)
            found += Ops::Find(m, probe[i]);
        }
        else if constexpr (!std::is_integral_v<typename Ops::TKey>)
        {
          for (uint32_t i : keys.LookupOrder)
            found += Ops::Find(m, texts[i].c_str());
        }
      }
      // Keeps the count of hits live so the lookups are not removed.
      benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rounds * n));
  }
  template <class Ops>
  void BM_FindHit(benchmark::State& state) { FindLoop<Ops>(state, true, 0); }
  template <class Ops>
  void BM_FindMiss(benchmark::State& state) { FindLoop<Ops>(state, false, 0); }
  template <class Ops>
  void BM_FindHitCStr(benchmark::State& state) { FindLoop<Ops>(state, true, 1); }
  template <class Ops>
  void BM_FindMissCStr(benchmark::State& state) { FindLoop<Ops>(state, false, 1); }

  template <class Ops>
  void BM_Erase(benchmark::State& state)
  {
    const size_t n = static_cast<size_t>(state.range(0));
    const auto keys = MakeKeys<Ops>(n);
    const size_t batch = BatchFor(n);
    // The maps outlive the iterations and are refilled before each round of erases.
    std::vector<typename Ops::TMap> maps(batch);
    for (auto _ : state)
    {
      // Refilling is kept out of the measurement; only the erases are timed.
      state.PauseTiming();
      for (auto& m : maps)
        Fill<Ops>(m, keys);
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
    const auto keys = MakeKeys<Ops>(n);
    typename Ops::TMap m;
    Fill<Ops>(m, keys);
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
    // Fresh keys are reused after 2^18 steps; a run takes fewer.
    const size_t freshCount = size_t(1) << 18;
    const auto keys = MakeKeys<Ops>(n, freshCount);
    typename Ops::TMap m;
    // A working copy that tracks the key currently stored at each slot as victims are replaced.
    auto present = keys.Present;
    Fill<Ops>(m, keys);
    size_t step = 0;
    size_t found = 0;
    for (auto _ : state)
    {
      for (size_t s = 0; s < 1000; ++s, ++step)
      {
        // For n = 1000 and step = 3, this slot is LookupOrder[3] and the lookup uses
        // LookupOrder[93]. For n = 10, 31 mod 10 is 1, so the lookup hits the key just inserted.
        const size_t victim = keys.LookupOrder[step % n];
        Ops::Erase(m, present[victim]);
        // The replacement key comes from Fresh, so it is never already in the map.
        present[victim] = keys.Fresh[step % freshCount];
        Ops::Insert(m, present[victim], 1);
        found += Ops::Find(m, present[keys.LookupOrder[(step * 31) % n]]);
      }
    }
    benchmark::DoNotOptimize(found);
    // Items count steps, each one erase, one insert and one lookup: 1000 per iteration regardless
    // of n.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 1000));
  }

  // Filling 10^5 and 10^6 keys for every repetition takes most of a run: only in a full report.
  void KeyCounts(benchmark::internal::Benchmark* b) { KovBench::Sizes(b, "keys", {10, 1000}, {100000, 1000000}); }

// Token pasting picks the BM_ template and builds names like Insert_u32/std::unordered_map, so
// peer rows share the text before the slash.
#define KOV_HASH_CASE(op, keys, ops, name) BENCHMARK_TEMPLATE(BM_##op, ops)->Name(#op "_" #keys "/" name)->Apply(KeyCounts)

// Kovan##Keys pastes to an alias such as KovanU32. "Kovan::" ours joins by string-literal
// concatenation into Kovan::TFastHashMap.
#define KOV_HASH_BENCH(op, keys, Keys, ours)                              \
  KOV_HASH_CASE(op, keys, Kovan##Keys, "Kovan::" ours);                   \
  KOV_HASH_CASE(op, keys, Std##Keys, "std::unordered_map");               \
  KOV_HASH_CASE(op, keys, Absl##Keys, "absl::flat_hash_map");             \
  KOV_HASH_CASE(op, keys, Boost##Keys, "boost::unordered_flat_map");      \
  KOV_HASH_CASE(op, keys, Tsl##Keys, "tsl::ordered_map")

  // u32 keys run six operations; the string set below adds the two C-string lookups.
  KOV_HASH_BENCH(Insert, u32, U32, "TFastHashMap");
  KOV_HASH_BENCH(FindHit, u32, U32, "TFastHashMap");
  KOV_HASH_BENCH(FindMiss, u32, U32, "TFastHashMap");
  KOV_HASH_BENCH(Erase, u32, U32, "TFastHashMap");
  KOV_HASH_BENCH(Iterate, u32, U32, "TFastHashMap");
  KOV_HASH_BENCH(Churn, u32, U32, "TFastHashMap");

  // String rows use estring for ours and std::string for every peer; keys come from the same
  // texts.
  KOV_HASH_BENCH(Insert, str, Str, "TStringFastHashMap");
  KOV_HASH_BENCH(FindHit, str, Str, "TStringFastHashMap");
  KOV_HASH_BENCH(FindMiss, str, Str, "TStringFastHashMap");
  KOV_HASH_BENCH(FindHitCStr, str, Str, "TStringFastHashMap");
  KOV_HASH_BENCH(FindMissCStr, str, Str, "TStringFastHashMap");
  KOV_HASH_BENCH(Erase, str, Str, "TStringFastHashMap");
  KOV_HASH_BENCH(Iterate, str, Str, "TStringFastHashMap");
  KOV_HASH_BENCH(Churn, str, Str, "TStringFastHashMap");
}
