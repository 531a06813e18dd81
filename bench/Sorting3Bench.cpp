// The library's quicksort beside std::sort on the same inputs: random, few
// distinct keys, sorted, reversed and organ-pipe arrays of u32 and pointers,
// and ProjectiveSort beside sorting the objects directly.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "BenchReport.h"
#include "KovCore/Headers/Sorting3.h"

namespace
{
  // The shape values index the names array in sShapesRegistered, and that loop runs from RANDOM to
  // ORGAN_PIPE, so the enum order must match the names and ORGAN_PIPE must stay last.
  enum TShape { RANDOM, FEW_DISTINCT, SORTED, REVERSED, ORGAN_PIPE };

  // Any shape outside the first four falls to the default branch, so it builds an organ pipe.
  std::vector<uint32_t> MakeInput(int shape, size_t n)
  {
    // The generator is seeded afresh on each call, so both sorters get identical arrays for a
    // given shape and size.
    std::mt19937 rng(42);
    std::vector<uint32_t> v(n);
    for (size_t i = 0; i < n; ++i)
    {
      switch (shape)
      {
        case RANDOM: v[i] = static_cast<uint32_t>(rng()); break;
        // Only the values 0 to 15 occur, so most keys repeat many times.
        case FEW_DISTINCT: v[i] = static_cast<uint32_t>(rng() % 16); break;
        case SORTED: v[i] = static_cast<uint32_t>(i); break;
        // The values run from n down to 1, not n-1 down to 0; for n = 4 this gives 4, 3, 2, 1.
        case REVERSED: v[i] = static_cast<uint32_t>(n - i); break;
        // The values rise to the middle and then fall; for n = 6 the first half gives 0, 1, 2 and
        // the rest gives 6-3, 6-4, 6-5, so the array is 0, 1, 2, 3, 2, 1.
        default: v[i] = static_cast<uint32_t>(i < n / 2 ? i : n - i); break;
      }
    }
    return v;
  }

  void BM_KovSort(benchmark::State& state, int parShape)
  {
    // The input is built once, outside the timed loop.
    const std::vector<uint32_t> input = MakeInput(parShape, static_cast<size_t>(state.range(0)));
    std::vector<uint32_t> work;
    for (auto _ : state)
    {
      // The copy restores the unsorted order before each sort. Without it, every iteration after
      // the first would sort data that is already sorted. The copy is timed in both the Kovan and
      // the std case.
      work = input;
      Kovan::Sort(work.data(), work.data() + work.size());
      benchmark::DoNotOptimize(work.data());
    }
    // Counting iterations times n makes the reported rate elements sorted per second.
    state.SetItemsProcessed(state.iterations() * state.range(0));
  }

  void BM_StdSort(benchmark::State& state, int parShape)
  {
    const std::vector<uint32_t> input = MakeInput(parShape, static_cast<size_t>(state.range(0)));
    std::vector<uint32_t> work;
    for (auto _ : state)
    {
      work = input;
      std::sort(work.begin(), work.end());
      benchmark::DoNotOptimize(work.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
  }

  // Objects reached through owning pointers, ordered by the value they own.
  void BM_KovProjectiveSort(benchmark::State& state)
  {
    const std::vector<uint32_t> input = MakeInput(RANDOM, static_cast<size_t>(state.range(0)));
    std::vector<std::unique_ptr<uint32_t>> objects;
    for (auto _ : state)
    {
      // Timing pauses while the n owning pointers are freed and allocated again, so only the sort
      // is measured.
      state.PauseTiming();
      objects.clear();
      for (uint32_t x : input)
        objects.push_back(std::make_unique<uint32_t>(x));
      state.ResumeTiming();
      // The projection returns the owned value by copy, and that value is the sort key.
      Kovan::ProjectiveSort<false>(objects.begin(), objects.end(), [](const std::unique_ptr<uint32_t>& p) { return *p; });
      benchmark::DoNotOptimize(objects.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
  }

  void BM_StdSortThroughPointers(benchmark::State& state)
  {
    const std::vector<uint32_t> input = MakeInput(RANDOM, static_cast<size_t>(state.range(0)));
    std::vector<std::unique_ptr<uint32_t>> objects;
    for (auto _ : state)
    {
      state.PauseTiming();
      objects.clear();
      for (uint32_t x : input)
        objects.push_back(std::make_unique<uint32_t>(x));
      state.ResumeTiming();
      // Each comparison dereferences both pointers. This is the direct sort that the projective
      // sort is measured against.
      std::sort(objects.begin(), objects.end(), [](const auto& a, const auto& b) { return *a < *b; });
      benchmark::DoNotOptimize(objects.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
  }

  // 10^6 items only in a full report.
  void Items(benchmark::internal::Benchmark* b) { KovBench::Sizes(b, "items", {100, 10000}, {1000000}); }
  // Object cases use 1000 and 100000 items, with no extra size for a full report.
  void Objects(benchmark::internal::Benchmark* b) { KovBench::Sizes(b, "items", {1000, 100000}); }

  // One case per input shape, its name saying which: Sort_random, Sort_sorted, ...
  const bool sShapesRegistered = []
  {
    // The entries are indexed by the TShape value, so their order must match the enum.
    const char* const names[] = {"random", "fewDistinct", "sorted", "reversed", "organPipe"};
    for (int shape = RANDOM; shape <= ORGAN_PIPE; ++shape)
    {
      // For shape SORTED (2) this gives "Sort_sorted", and the two cases become
      // "Sort_sorted/Kovan::Sort" and "Sort_sorted/std::sort".
      const std::string kase = std::string("Sort_") + names[shape];
      // Each lambda captures the shape by value, so it keeps this iteration's shape after the loop
      // variable has moved on.
      const auto kov = [shape](benchmark::State& state) { BM_KovSort(state, shape); };
      const auto peer = [shape](benchmark::State& state) { BM_StdSort(state, shape); };
      benchmark::RegisterBenchmark((kase + "/Kovan::Sort").c_str(), kov)->Apply(Items);
      benchmark::RegisterBenchmark((kase + "/std::sort").c_str(), peer)->Apply(Items);
    }
    // The lambda runs during static initialization, so the cases are registered before the
    // benchmark main lists and runs them.
    return true;
  }();
}

// The Name call replaces the function's name in the report, so the pair groups under
// SortThroughPointers.
BENCHMARK(BM_KovProjectiveSort)->Name("SortThroughPointers/Kovan::ProjectiveSort")->Apply(Objects);
BENCHMARK(BM_StdSortThroughPointers)->Name("SortThroughPointers/std::sort")->Apply(Objects);
