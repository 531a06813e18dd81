// MD5 beside OpenSSL's MD5 and CRC-32 beside zlib's crc32 on the same buffers.
#include <benchmark/benchmark.h>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "KovCore/Headers/CRC.h"
#include "KovCore/Headers/MD5.h"
#include "BenchReport.h"

namespace
{
  const std::vector<unsigned char>& Data()
  {
    // 64 KiB of pseudo-random bytes from a fixed seed, built on first use. The largest size, 64
    // KiB, reads all of it.
    static std::vector<unsigned char> sData = [] {
      std::mt19937 rng(42);
      std::vector<unsigned char> v(64 * 1024);
      for (auto& b : v)
        b = static_cast<unsigned char>(rng());
      return v;
    }();
    return sData;
  }

  void SetBytes(benchmark::State& state)
  {
    // Counts hashed bytes; 1000 iterations at bytes:1024 report 1,024,000.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  }

  void BM_MD5_Kovan(benchmark::State& state)
  {
    const auto& data = Data();
    for (auto _ : state)
      benchmark::DoNotOptimize(Kovan::MD5(data.data(), state.range(0)));
    SetBytes(state);
  }

  void BM_MD5_OpenSSL(benchmark::State& state)
  {
    const auto& data = Data();
    unsigned char digest[16];
    for (auto _ : state)
    {
      ::MD5(data.data(), state.range(0), digest);
      benchmark::DoNotOptimize(digest);
    }
    SetBytes(state);
  }

  void BM_CRC32_Kovan(benchmark::State& state)
  {
    const auto& data = Data();
    for (auto _ : state)
      benchmark::DoNotOptimize(Kovan::CRC32(data.data(), state.range(0)));
    SetBytes(state);
  }

  void BM_CRC32_zlib(benchmark::State& state)
  {
    const auto& data = Data();
    for (auto _ : state)
      benchmark::DoNotOptimize(crc32(0, data.data(), static_cast<uInt>(state.range(0))));
    SetBytes(state);
  }

  void BM_CRC64_Kovan(benchmark::State& state)
  {
    const auto& data = Data();
    for (auto _ : state)
      benchmark::DoNotOptimize(Kovan::CRC64(data.data(), state.range(0)));
    SetBytes(state);
  }
}

namespace
{
  // 64 B, 1 KiB and 64 KiB; a full run adds no larger sizes here.
  void Bytes(benchmark::internal::Benchmark* b) { KovBench::Sizes(b, "bytes", {64, 1024, 64 * 1024}); }
}

// Rows pair by group prefix: MD5/ and CRC32/ each hold ours and one peer.
BENCHMARK(BM_MD5_Kovan)->Name("MD5/Kovan::MD5")->Apply(Bytes);
BENCHMARK(BM_MD5_OpenSSL)->Name("MD5/openssl::MD5")->Apply(Bytes);
BENCHMARK(BM_CRC32_Kovan)->Name("CRC32/Kovan::CRC32")->Apply(Bytes);
BENCHMARK(BM_CRC32_zlib)->Name("CRC32/zlib::crc32")->Apply(Bytes);
// No peer: the 64-bit CRC has its own table; shown for its throughput.
BENCHMARK(BM_CRC64_Kovan)->Name("CRC64/Kovan::CRC64")->Apply(Bytes);
