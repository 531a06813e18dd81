// Base64 encoding and decoding beside OpenSSL's EVP block coder on the same bytes.
// Both sides build their output in a fresh string each time.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <random>
#include <string>

#include "BenchCore.h"
#include "BenchReport.h"
#include "KovCore/Headers/Base64.h"

namespace
{
  // A namespace-scope constant, so heaps and string pools start at load, before any case builds an
  // estring.
  const bool sStrings = KovBench::StartStringsOnce();

  const std::string& Bytes(size_t parSize)
  {
    // 64 KiB from a fixed seed, built once; each size takes a prefix, so both coders read the same
    // bytes.
    static std::string sData = [] {
      std::mt19937 rng(64);
      std::string data(64 * 1024, '\0');
      for (char& b : data)
        b = char(rng());
      return data;
    }();
    // One shared slice, overwritten by each call; callers copy it at once.
    static std::string sSlice;
    sSlice.assign(sData, 0, parSize);
    return sSlice;
  }

  std::string EncodedWithOpenSSL(const std::string& parBytes)
  {
    // Four characters per 3-byte group rounded up, plus one for the terminator EVP_EncodeBlock
    // writes: 48 bytes give 16 groups, 65 chars, resized to the returned 64.
    std::string out(4 * ((parBytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(parBytes.data()),
                                  int(parBytes.size()));
    out.resize(size_t(n));
    return out;
  }

  // Input size per iteration in both directions, so decode rates count decoded bytes rather than
  // text length.
  void SetBytes(benchmark::State& state) { state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0)); }

  void BM_Encode_Kovan(benchmark::State& state)
  {
    const std::string bytes = Bytes(size_t(state.range(0)));
    for (auto _ : state)
      benchmark::DoNotOptimize(Kovan::Base64_Encode(bytes.data(), bytes.data() + bytes.size()));
    SetBytes(state);
  }

  void BM_Encode_OpenSSL(benchmark::State& state)
  {
    const std::string bytes = Bytes(size_t(state.range(0)));
    for (auto _ : state)
      benchmark::DoNotOptimize(EncodedWithOpenSSL(bytes));
    SetBytes(state);
  }

  void BM_Decode_Kovan(benchmark::State& state)
  {
    // Both decoders read the OpenSSL encoding of the same bytes.
    const std::string text = EncodedWithOpenSSL(Bytes(size_t(state.range(0))));
    for (auto _ : state)
    {
      Kovan::estring decoded;
      benchmark::DoNotOptimize(Kovan::Base64_Decode(text.data(), text.data() + text.size(), decoded));
      benchmark::DoNotOptimize(decoded);
    }
    SetBytes(state);
  }

  void BM_Decode_OpenSSL(benchmark::State& state)
  {
    const std::string text = EncodedWithOpenSSL(Bytes(size_t(state.range(0))));
    for (auto _ : state)
    {
      // Three bytes per four characters: 64 characters give 48 bytes.
      std::string decoded(text.size() / 4 * 3, '\0');
      benchmark::DoNotOptimize(EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                               reinterpret_cast<const unsigned char*>(text.data()), int(text.size())));
      benchmark::DoNotOptimize(decoded);
    }
    SetBytes(state);
  }

  void Sizes(benchmark::internal::Benchmark* b) { KovBench::Sizes(b, "bytes", {48, 1024, 48 * 1024}); }
}

BENCHMARK(BM_Encode_Kovan)->Name("Encode/Kovan::Base64_Encode")->Apply(Sizes);
BENCHMARK(BM_Encode_OpenSSL)->Name("Encode/openssl::EVP_EncodeBlock")->Apply(Sizes);
BENCHMARK(BM_Decode_Kovan)->Name("Decode/Kovan::Base64_Decode")->Apply(Sizes);
BENCHMARK(BM_Decode_OpenSSL)->Name("Decode/openssl::EVP_DecodeBlock")->Apply(Sizes);
