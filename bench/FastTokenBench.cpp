// Interned tokens beside std::unordered_map<std::string, int> as an interning table:
// looking up names already interned (from C strings and from strings), interning
// new names, and comparing two names once interned.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "KovCore/Headers/FastToken.h"
#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/SpecificHeapAllocators.h"
#include "BenchCore.h"
#include "BenchReport.h"

using namespace Kovan;

namespace
{
  using TToken = TFastTokenOfUniverse<TFastTokenUniverses::UNIT_TAG>; // 32-bit, case-sensitive

  struct TTablesUp
  {
    TTablesUp()
    {
      KovBench::StartStringsOnce();
      FastTokens_Startup();
    }
  };
  const TTablesUp sTablesUp;

  constexpr int NAMES = 4096;

  // Names of the length of typical unit and field names, some past std::string's SSO.
  std::vector<std::string> MakeNames(const char* parPrefix)
  {
    std::vector<std::string> names;
    names.reserve(NAMES);
    char text[64];
    for (int i = 0; i < NAMES; ++i)
    {
      std::snprintf(text, sizeof(text), i % 3 == 0 ? "%s/unit_%d" : "%s/weapon_turret_mount_%d", parPrefix, i);
      names.emplace_back(text);
    }
    return names;
  }

  const std::vector<std::string> LOOKUP_NAMES = MakeNames("lookup");

  // Both tables hold the same names; each look-up walks them in a scattered order.
  struct TLookupTables
  {
    std::unordered_map<std::string, int> Std;
    std::vector<estring> Strings;
    TLookupTables()
    {
      for (int i = 0; i < NAMES; ++i)
      {
        Std.emplace(LOOKUP_NAMES[size_t(i)], i + 1);
        TToken(LOOKUP_NAMES[size_t(i)].c_str());
        Strings.emplace_back(LOOKUP_NAMES[size_t(i)].c_str());
      }
    }
  };
  TLookupTables& Tables()
  {
    static TLookupTables tables;
    return tables;
  }

  size_t Scatter(size_t i) { return (i * 2654435761u) % NAMES; }

  // --- look-up of interned names ---------------------------------------------------------
  void BM_Lookup_FastTokenFromCString(benchmark::State& state)
  {
    Tables();
    size_t i = 0;
    for (auto _ : state)
    {
      TToken token(LOOKUP_NAMES[Scatter(i++)].c_str());
      benchmark::DoNotOptimize(token);
    }
  }
  void BM_Lookup_StdUnorderedMapFromCString(benchmark::State& state)
  {
    auto& map = Tables().Std;
    size_t i = 0;
    for (auto _ : state)
    {
      auto it = map.find(std::string(LOOKUP_NAMES[Scatter(i++)].c_str()));
      benchmark::DoNotOptimize(it->second);
    }
  }
  BENCHMARK(BM_Lookup_FastTokenFromCString)->Name("LookupFromCString/Kovan::TFastToken")->ArgName("names")->Arg(NAMES);
  BENCHMARK(BM_Lookup_StdUnorderedMapFromCString)->Name("LookupFromCString/std::unordered_map")->ArgName("names")->Arg(NAMES);

  // From a string whose hash is already cached in its body, beside a std::string key.
  void BM_Lookup_FastTokenFromString(benchmark::State& state)
  {
    const auto& strings = Tables().Strings;
    size_t i = 0;
    for (auto _ : state)
    {
      TToken token(strings[Scatter(i++)]);
      benchmark::DoNotOptimize(token);
    }
  }
  void BM_Lookup_StdUnorderedMapFromString(benchmark::State& state)
  {
    auto& map = Tables().Std;
    size_t i = 0;
    for (auto _ : state)
    {
      auto it = map.find(LOOKUP_NAMES[Scatter(i++)]);
      benchmark::DoNotOptimize(it->second);
    }
  }
  BENCHMARK(BM_Lookup_FastTokenFromString)->Name("LookupFromString/Kovan::TFastToken")->ArgName("names")->Arg(NAMES);
  BENCHMARK(BM_Lookup_StdUnorderedMapFromString)->Name("LookupFromString/std::unordered_map")->ArgName("names")->Arg(NAMES);

  // --- interning new names -----------------------------------------------------------------
  // A batch of NAMES new names into an empty table; the table is emptied outside the timing.
  const std::vector<std::string> NEW_NAMES = MakeNames("new");

  void BM_InternNew_FastToken(benchmark::State& state)
  {
    using TFresh = TFastTokenOfUniverse<TFastTokenUniverses::KDF_NAME_ELEMENT>;
    for (auto _ : state)
    {
      for (const std::string& name : NEW_NAMES)
      {
        TFresh token(name.c_str());
        benchmark::DoNotOptimize(token);
      }
      state.PauseTiming();
      TFresh::Cleanup();
      TFresh::Startup();
      state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * NAMES);
  }
  void BM_InternNew_StdUnorderedMap(benchmark::State& state)
  {
    for (auto _ : state)
    {
      std::unordered_map<std::string, int> map;
      map.emplace(std::string(), 0);
      for (const std::string& name : NEW_NAMES)
      {
        auto r = map.emplace(std::string(name.c_str()), int(map.size()));
        benchmark::DoNotOptimize(r.first->second);
      }
      state.PauseTiming();
      map.clear();
      state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * NAMES);
  }
  BENCHMARK(BM_InternNew_FastToken)->Name("InternNew/Kovan::TFastToken")->ArgName("names")->Arg(NAMES);
  BENCHMARK(BM_InternNew_StdUnorderedMap)->Name("InternNew/std::unordered_map")->ArgName("names")->Arg(NAMES);

  // --- comparing interned names --------------------------------------------------------------
  // Two names that differ only at the end: one integer comparison against the text's.
  void BM_Equal_FastToken(benchmark::State& state)
  {
    const TToken a(LOOKUP_NAMES[1].c_str());
    const TToken b(LOOKUP_NAMES[1].c_str());
    for (auto _ : state)
    {
      benchmark::DoNotOptimize(a);
      benchmark::DoNotOptimize(b);
      benchmark::DoNotOptimize(a == b);
    }
  }
  void BM_Equal_StdString(benchmark::State& state)
  {
    const std::string a = LOOKUP_NAMES[1];
    const std::string b = LOOKUP_NAMES[1];
    for (auto _ : state)
    {
      benchmark::DoNotOptimize(a);
      benchmark::DoNotOptimize(b);
      benchmark::DoNotOptimize(a == b);
    }
  }
  BENCHMARK(BM_Equal_FastToken)->Name("Equal/Kovan::TFastToken");
  BENCHMARK(BM_Equal_StdString)->Name("Equal/std::string");
}
