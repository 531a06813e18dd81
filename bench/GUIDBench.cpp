// New version-4 GUIDs beside a reused Boost random UUID generator.
#include <benchmark/benchmark.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include "KovCore/Headers/GUID.h"

namespace
{
  // Creates one GUID per iteration; DoNotOptimize keeps the result from being discarded.
  void BM_Create_Kovan(benchmark::State& state)
  {
    for (auto _ : state)
      benchmark::DoNotOptimize(Kovan::TGUID::CreateNew());
  }

  void BM_Create_Boost(benchmark::State& state)
  {
    // The generator is built once, outside the timing, so only each draw is measured.
    boost::uuids::random_generator generator;
    for (auto _ : state)
      benchmark::DoNotOptimize(generator());
  }
}

BENCHMARK(BM_Create_Kovan)->Name("CreateNew/Kovan::TGUID::CreateNew");
BENCHMARK(BM_Create_Boost)->Name("CreateNew/boost::uuids::random_generator");
