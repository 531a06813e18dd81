// What tools/bench.sh needs from every benchmark: the slow large sizes only on
// request, so that the default report stays near a minute. The naming rule that
// pairs a case of ours with its peers is in bench/README.md.
#pragma once
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>

namespace KovBench
{
  // True when the report was asked for the large cases (tools/bench.sh --full sets KOV_BENCH_FULL=1).
  inline bool Full()
  {
    const char* value = std::getenv("KOV_BENCH_FULL");
    return value != nullptr && *value != '\0' && *value != '0';
  }

  // Names the size argument ("keys" shows as keys:1000) and adds the default sizes,
  // then the large ones only in a full run. Called from a file's own Apply function:
  //   void KeyCounts(benchmark::internal::Benchmark* b) { KovBench::Sizes(b, "keys", {10, 1000}, {1000000}); }
  inline void Sizes(benchmark::internal::Benchmark* parBench, const char* parArgName,
                    std::initializer_list<int64_t> parDefault, std::initializer_list<int64_t> parLarge = {})
  {
    parBench->ArgName(parArgName);
    for (int64_t size : parDefault)
      parBench->Arg(size);
    if (Full())
      for (int64_t size : parLarge)
        parBench->Arg(size);
  }
}
