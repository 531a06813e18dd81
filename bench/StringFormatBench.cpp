// Format beside fmt::format and snprintf on typical log lines: three to five
// arguments mixing texts, integers and a double, each result kept as a string.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fmt/format.h>
#include <string>

#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/SpecificHeapAllocators.h"
#include "KovCore/Headers/StringFormat.h"
#include "BenchCore.h"

using namespace Kovan;

namespace
{
  // StartStringsOnce is declared before SESSION, so by in-order initialization within this file it
  // runs before that estring is constructed.
  const bool sStringsUp = KovBench::StartStringsOnce();

  const char* const USER = "PlayerWithALongerName";
  const char* const REASON = "version mismatch";
  // The value needs more than 32 bits. The %lu conversions below rely on unsigned long being 64
  // bits, as on LP64 Linux.
  const unsigned long USER_ID = 1234567890123ul;
  const int TICK = 48213;
  const double PING = 87.25;
  // The fmt and snprintf cases pass this string as c_str(), so they need no support for estring.
  const estring SESSION("session-7f3a");

  // Three arguments: a text and two integers.
  void BM_Three_Format(benchmark::State& state)
  {
    for (auto _ : state)
    {
      // The placeholders %1 to %3 are numbered, not typed. Each result is kept as a string, so its
      // allocation is part of the measured cost.
      estring line = Format("User %1 (id %2) joined at tick %3", USER, USER_ID, TICK);
      benchmark::DoNotOptimize(line);
    }
  }
  void BM_Three_fmt(benchmark::State& state)
  {
    for (auto _ : state)
    {
      // Each {} takes the next argument, with its type deduced at compile time.
      std::string line = fmt::format("User {} (id {}) joined at tick {}", USER, USER_ID, TICK);
      benchmark::DoNotOptimize(line);
    }
  }
  void BM_Three_snprintf(benchmark::State& state)
  {
    for (auto _ : state)
    {
      // The 256 bytes hold these lines with room to spare, so n is the full written length.
      // Copying the buffer into a std::string makes this case also pay for building a string.
      char buffer[256];
      // The conversions must match the argument types: %lu for the unsigned long id and %d for the
      // int tick.
      const int n = std::snprintf(buffer, sizeof(buffer), "User %s (id %lu) joined at tick %d", USER, USER_ID, TICK);
      std::string line(buffer, size_t(n));
      benchmark::DoNotOptimize(line);
    }
  }

  // Four arguments: two texts, an integer and a double.
  void BM_Four_Format(benchmark::State& state)
  {
    for (auto _ : state)
    {
      estring line = Format("Kicked %1 at tick %2 (reason : %3), ping %4 ms", USER, TICK, REASON, PING);
      benchmark::DoNotOptimize(line);
    }
  }
  void BM_Four_fmt(benchmark::State& state)
  {
    for (auto _ : state)
    {
      std::string line = fmt::format("Kicked {} at tick {} (reason : {}), ping {} ms", USER, TICK, REASON, PING);
      benchmark::DoNotOptimize(line);
    }
  }
  void BM_Four_snprintf(benchmark::State& state)
  {
    for (auto _ : state)
    {
      char buffer[256];
      // %g prints 87.25 as "87.25", the same text the other two produce for this value.
      const int n = std::snprintf(buffer, sizeof(buffer), "Kicked %s at tick %d (reason : %s), ping %g ms", USER, TICK, REASON, PING);
      std::string line(buffer, size_t(n));
      benchmark::DoNotOptimize(line);
    }
  }

  // Five arguments: a string of ours, a text, two integers and a double.
  void BM_Five_Format(benchmark::State& state)
  {
    for (auto _ : state)
    {
      estring line = Format("[%1] %2 id=%3 tick=%4 ping=%5", SESSION, USER, USER_ID, TICK, PING);
      benchmark::DoNotOptimize(line);
    }
  }
  void BM_Five_fmt(benchmark::State& state)
  {
    for (auto _ : state)
    {
      // Passing c_str() keeps this case comparable with snprintf's %s argument.
      std::string line = fmt::format("[{}] {} id={} tick={} ping={}", SESSION.c_str(), USER, USER_ID, TICK, PING);
      benchmark::DoNotOptimize(line);
    }
  }
  void BM_Five_snprintf(benchmark::State& state)
  {
    for (auto _ : state)
    {
      char buffer[256];
      const int n = std::snprintf(buffer, sizeof(buffer), "[%s] %s id=%lu tick=%d ping=%g", SESSION.c_str(), USER, USER_ID, TICK, PING);
      std::string line(buffer, size_t(n));
      benchmark::DoNotOptimize(line);
    }
  }
}

// The names group by argument count, so the three formatters of each count sit side by side in the
// report.
BENCHMARK(BM_Three_Format)->Name("LogLine/Kovan::Format/args:3");
BENCHMARK(BM_Three_fmt)->Name("LogLine/fmt::format/args:3");
BENCHMARK(BM_Three_snprintf)->Name("LogLine/glibc::snprintf/args:3");
BENCHMARK(BM_Four_Format)->Name("LogLine/Kovan::Format/args:4");
BENCHMARK(BM_Four_fmt)->Name("LogLine/fmt::format/args:4");
BENCHMARK(BM_Four_snprintf)->Name("LogLine/glibc::snprintf/args:4");
BENCHMARK(BM_Five_Format)->Name("LogLine/Kovan::Format/args:5");
BENCHMARK(BM_Five_fmt)->Name("LogLine/fmt::format/args:5");
BENCHMARK(BM_Five_snprintf)->Name("LogLine/glibc::snprintf/args:5");
