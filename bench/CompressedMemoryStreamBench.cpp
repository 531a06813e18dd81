// The compressed-buffer format (size word and sync-flushed level-9 zlib data on the
// thread's reused streams) beside zlib's one-shot compress2 (level 9) and uncompress,
// which set up and tear down a stream on every call, on the same text-like data.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "BenchCore.h"
#include "BenchReport.h"
#include "KovCore/Headers/CompressedMemoryStream.h"

namespace
{
  // Words drawn at random from a small vocabulary: compresses about as well as
  // configuration text or a log.
  const std::vector<unsigned char>& Data()
  {
    // Built once on first call with a fixed seed, so every case and every run compresses the same
    // bytes.
    static const std::vector<unsigned char> sData = [] {
      static const char* const words[] = {"unit ", "tank ", "player ", "=", "1920", "true ", "\r\n", "[Video]", "speed ", "0.5 ", "deck ", "; note "};
      std::mt19937 rng(42);
      std::vector<unsigned char> v;
      // The loop stops only after a whole word takes the buffer to 1 MiB, so it can run a few
      // bytes past that. The largest size used, 256 KiB, lies well inside it.
      while (v.size() < 1024 * 1024)
        for (const char* c = words[rng() % 12]; *c != 0; ++c)
          v.push_back(static_cast<unsigned char>(*c));
      return v;
    }();
    return sData;
  }

  // Counts uncompressed input bytes in both directions, so compress and decompress throughputs
  // share one scale. For example, 1000 iterations at bytes:16384 report 16,384,000 bytes.
  void SetBytes(benchmark::State& state) { state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0)); }

  void BM_Compress_Kovan(benchmark::State& state)
  {
    KovBench::StartStringsOnce();
    const size_t size = static_cast<size_t>(state.range(0));
    // compressBound covers plain zlib output only. The 64 extra bytes give room for the size word
    // and sync flush that this format adds.
    std::vector<unsigned char> out(compressBound(size) + 64);
    for (auto _ : state)
      benchmark::DoNotOptimize(Kovan::CompressMemory(Data().data(), size, out.data(), out.size()));
    SetBytes(state);
  }

  void BM_Compress_zlib(benchmark::State& state)
  {
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> out(compressBound(size));
    for (auto _ : state)
    {
      // Reset on every iteration because compress2 overwrites it with the length it wrote. A
      // smaller value left over would shrink the room given to the next call.
      uLongf outSize = out.size();
      benchmark::DoNotOptimize(compress2(out.data(), &outSize, Data().data(), size, 9));
    }
    SetBytes(state);
  }

  void BM_Decompress_Kovan(benchmark::State& state)
  {
    KovBench::StartStringsOnce();
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> packed(compressBound(size) + 64);
    // Compresses once, outside the timed loop, and trims the buffer to the returned length. Only
    // decompression is measured, on exactly the packed bytes.
    packed.resize(static_cast<size_t>(Kovan::CompressMemory(Data().data(), size, packed.data(), packed.size())));
    std::vector<unsigned char> out(size);
    for (auto _ : state)
      benchmark::DoNotOptimize(Kovan::DecompressMemory_TolerantOnData(packed.data(), packed.size(), out.data(), out.size()));
    SetBytes(state);
  }

  void BM_Decompress_zlib(benchmark::State& state)
  {
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> packed(compressBound(size));
    uLongf packedSize = packed.size();
    // The peer's input is packed the same way at level 9 before timing. packedSize then holds the
    // real packed length that uncompress reads.
    compress2(packed.data(), &packedSize, Data().data(), size, 9);
    std::vector<unsigned char> out(size);
    for (auto _ : state)
    {
      // uncompress also treats the length as in/out, so it is restored to the full output size
      // each time.
      uLongf outSize = out.size();
      benchmark::DoNotOptimize(uncompress(out.data(), &outSize, packed.data(), packedSize));
    }
    SetBytes(state);
  }

  // 256 B and 16 KiB by default, with 256 KiB added only in a full run; all are prefixes of the
  // same 1 MiB text.
  void Bytes(benchmark::internal::Benchmark* b) { KovBench::Sizes(b, "bytes", {256, 16 * 1024}, {256 * 1024}); }
}

BENCHMARK(BM_Compress_Kovan)->Name("Compress/Kovan::CompressMemory")->Apply(Bytes);
BENCHMARK(BM_Compress_zlib)->Name("Compress/zlib::compress2")->Apply(Bytes);
BENCHMARK(BM_Decompress_Kovan)->Name("Decompress/Kovan::DecompressMemory_TolerantOnData")->Apply(Bytes);
BENCHMARK(BM_Decompress_zlib)->Name("Decompress/zlib::uncompress")->Apply(Bytes);
