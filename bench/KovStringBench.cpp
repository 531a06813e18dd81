// The copy-on-write string beside std::string (and slices beside absl::string_view):
// construction, copies, appends, comparisons, hashes and string-keyed look-ups.
#include <benchmark/benchmark.h>

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>
#include <absl/strings/string_view.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/KovStringSlice.h"
#include "KovCore/Headers/PerformanceContainers.h"
#include "KovCore/Headers/PerformanceContainersString.h"
#include "KovCore/Headers/SpecificHeapAllocators.h"
#include "BenchCore.h"

using namespace Kovan;

namespace
{
  const bool sStringsUp = KovBench::StartStringsOnce();

  const char* const SHORT_TEXT = "unit_042";
  const char* const LONG_TEXT = "a rather long text of sixty-four characters, well past any SSO.";

  const std::string KIB_TEXT(1024, 'k');
  const std::string KIB16_TEXT(16384, 'm');

  // 0: 8 characters (inside the body, and in std::string's own room); 1: 64; 2: 1 KiB; 3: 16 KiB.
  const char* TextFor(int64_t parSize)
  {
    switch (parSize)
    {
      case 0:
        return SHORT_TEXT;
      case 1:
        return LONG_TEXT;
      case 2:
        return KIB_TEXT.c_str();
      default:
        return KIB16_TEXT.c_str();
    }
  }

  // --- construction ---------------------------------------------------------------
  void BM_Construct_KovString(benchmark::State& state)
  {
    const char* text = TextFor(state.range(0));
    for (auto _ : state)
    {
      estring s(text);
      benchmark::DoNotOptimize(s);
    }
  }
  void BM_Construct_StdString(benchmark::State& state)
  {
    const char* text = TextFor(state.range(0));
    for (auto _ : state)
    {
      std::string s(text);
      benchmark::DoNotOptimize(s);
    }
  }
  BENCHMARK(BM_Construct_KovString)->Arg(0)->Arg(1);
  BENCHMARK(BM_Construct_StdString)->Arg(0)->Arg(1);

  // --- copy ---------------------------------------------------------------------------
  void BM_Copy_KovString(benchmark::State& state)
  {
    const estring source(TextFor(state.range(0)));
    for (auto _ : state)
    {
      estring s(source);
      benchmark::DoNotOptimize(s);
    }
  }
  void BM_Copy_StdString(benchmark::State& state)
  {
    const std::string source(TextFor(state.range(0)));
    for (auto _ : state)
    {
      std::string s(source);
      benchmark::DoNotOptimize(s);
    }
  }
  BENCHMARK(BM_Copy_KovString)->Arg(0)->Arg(1)->Arg(2)->Arg(3);
  BENCHMARK(BM_Copy_StdString)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

  // --- append: 32 pieces of 8 characters onto an empty string ---------------------------
  void BM_Append_KovString(benchmark::State& state)
  {
    for (auto _ : state)
    {
      estring s;
      for (int i = 0; i < 32; ++i)
        s += SHORT_TEXT;
      benchmark::DoNotOptimize(s);
    }
  }
  void BM_Append_StdString(benchmark::State& state)
  {
    for (auto _ : state)
    {
      std::string s;
      for (int i = 0; i < 32; ++i)
        s += SHORT_TEXT;
      benchmark::DoNotOptimize(s);
    }
  }
  BENCHMARK(BM_Append_KovString);
  BENCHMARK(BM_Append_StdString);

  // --- compare: two strings of one long text in different bodies / differing at the end ----
  void BM_CompareEqual_KovString(benchmark::State& state)
  {
    const estring a(LONG_TEXT);
    const estring b(LONG_TEXT);
    for (auto _ : state)
      benchmark::DoNotOptimize(a == b);
  }
  void BM_CompareEqual_StdString(benchmark::State& state)
  {
    const std::string a(LONG_TEXT);
    const std::string b(LONG_TEXT);
    for (auto _ : state)
      benchmark::DoNotOptimize(a == b);
  }
  // Unequal texts of one length whose hashes are cached: decided without the text.
  void BM_CompareUnequal_KovString(benchmark::State& state)
  {
    estring a(LONG_TEXT);
    std::string other(LONG_TEXT);
    other.back() = '!';
    const estring b(other);
    a.Hash();
    b.Hash();
    for (auto _ : state)
      benchmark::DoNotOptimize(a == b);
  }
  void BM_CompareUnequal_StdString(benchmark::State& state)
  {
    const std::string a(LONG_TEXT);
    std::string b(LONG_TEXT);
    b.back() = '!';
    for (auto _ : state)
      benchmark::DoNotOptimize(a == b);
  }
  BENCHMARK(BM_CompareEqual_KovString);
  BENCHMARK(BM_CompareEqual_StdString);
  BENCHMARK(BM_CompareUnequal_KovString);
  BENCHMARK(BM_CompareUnequal_StdString);

  // --- hash -------------------------------------------------------------------------------
  void BM_HashCached_KovString(benchmark::State& state)
  {
    const estring s(TextFor(state.range(0)));
    for (auto _ : state)
      benchmark::DoNotOptimize(s.Hash());
  }
  void BM_HashUncached_KovString(benchmark::State& state)
  {
    const char* text = TextFor(state.range(0));
    const size_t n = std::strlen(text);
    for (auto _ : state)
    {
      benchmark::DoNotOptimize(text);
      benchmark::DoNotOptimize(HashStringCaseSensitive(text, text + n));
    }
  }
  void BM_Hash_StdString(benchmark::State& state)
  {
    const std::string s(TextFor(state.range(0)));
    const std::hash<std::string> hasher;
    for (auto _ : state)
      benchmark::DoNotOptimize(hasher(s));
  }
  void BM_Hash_AbslString(benchmark::State& state)
  {
    const std::string s(TextFor(state.range(0)));
    const absl::Hash<std::string> hasher;
    for (auto _ : state)
      benchmark::DoNotOptimize(hasher(s));
  }
  BENCHMARK(BM_HashCached_KovString)->Arg(0)->Arg(1)->Arg(2);
  BENCHMARK(BM_HashUncached_KovString)->Arg(0)->Arg(1)->Arg(2);
  BENCHMARK(BM_Hash_StdString)->Arg(0)->Arg(1)->Arg(2);
  BENCHMARK(BM_Hash_AbslString)->Arg(0)->Arg(1)->Arg(2);

  // --- slices: take a piece of a text, compare it and hash it -----------------------------
  void BM_Slice_KovStringSlice(benchmark::State& state)
  {
    const estring s(LONG_TEXT);
    const estring key("sixty-four");
    const estringslice keySlice(key);
    size_t pos = 0;
    for (auto _ : state)
    {
      const estringslice piece(s, 30, 40);
      benchmark::DoNotOptimize(pos += (piece == keySlice) + piece.Hash());
    }
  }
  void BM_Slice_AbslStringView(benchmark::State& state)
  {
    const std::string s(LONG_TEXT);
    const absl::string_view key("sixty-four");
    const absl::Hash<absl::string_view> hasher;
    size_t pos = 0;
    for (auto _ : state)
    {
      const absl::string_view piece = absl::string_view(s).substr(30, 10);
      benchmark::DoNotOptimize(pos += (piece == key) + hasher(piece));
    }
  }
  BENCHMARK(BM_Slice_KovStringSlice);
  BENCHMARK(BM_Slice_AbslStringView);

  // --- look-up: 1000 keys, each looked up by a string that shares the stored key's body
  // (its hash cached), by a C string or a slice (hashed each time), or by the standard key ---
  constexpr int KEYS = 1000;
  std::vector<std::string> MakeKeys_()
  {
    std::vector<std::string> keys;
    for (int i = 0; i < KEYS; ++i)
      keys.push_back("session.property.name_" + std::to_string(i * 7919));
    return keys;
  }

  using TKovMap = TStringFastHashMap<estring, int, CASE_SENSITIVE>;

  void BM_Lookup_KovStringMap(benchmark::State& state)
  {
    const std::vector<std::string> texts = MakeKeys_();
    std::vector<estring> keys(texts.begin(), texts.end());
    TKovMap map;
    for (int i = 0; i < KEYS; ++i)
      map.Insert_KeepOldIFN(keys[i], i);
    size_t i = 0;
    for (auto _ : state)
    {
      benchmark::DoNotOptimize(map.FindDataIFP(keys[i]));
      i = (i + 1) % KEYS;
    }
  }
  void BM_Lookup_KovStringMapByCString(benchmark::State& state)
  {
    const std::vector<std::string> texts = MakeKeys_();
    TKovMap map;
    for (int i = 0; i < KEYS; ++i)
      map.Insert_KeepOldIFN(estring(texts[i]), i);
    size_t i = 0;
    for (auto _ : state)
    {
      benchmark::DoNotOptimize(map.FindDataIFP(texts[i].c_str()));
      i = (i + 1) % KEYS;
    }
  }
  // Keys cut out of a longer text, without building a string for each.
  void BM_Lookup_KovStringMapBySlice(benchmark::State& state)
  {
    const std::vector<std::string> texts = MakeKeys_();
    std::vector<estring> lines;
    TKovMap map;
    for (int i = 0; i < KEYS; ++i)
    {
      map.Insert_KeepOldIFN(estring(texts[i]), i);
      lines.emplace_back("set " + texts[i] + " 1");
    }
    size_t i = 0;
    for (auto _ : state)
    {
      const estringslice key(lines[i], 4, lines[i].size() - 2);
      benchmark::DoNotOptimize(map.FindDataIFP(key));
      i = (i + 1) % KEYS;
    }
  }
  void BM_Lookup_AbslFlatHashMapByStringView(benchmark::State& state)
  {
    const std::vector<std::string> texts = MakeKeys_();
    std::vector<std::string> lines;
    absl::flat_hash_map<std::string, int> map;
    for (int i = 0; i < KEYS; ++i)
    {
      map.emplace(texts[i], i);
      lines.push_back("set " + texts[i] + " 1");
    }
    size_t i = 0;
    for (auto _ : state)
    {
      const absl::string_view key = absl::string_view(lines[i]).substr(4, lines[i].size() - 6);
      benchmark::DoNotOptimize(map.find(key));
      i = (i + 1) % KEYS;
    }
  }
  void BM_Lookup_StdUnorderedMap(benchmark::State& state)
  {
    const std::vector<std::string> keys = MakeKeys_();
    std::unordered_map<std::string, int> map;
    for (int i = 0; i < KEYS; ++i)
      map.emplace(keys[i], i);
    size_t i = 0;
    for (auto _ : state)
    {
      benchmark::DoNotOptimize(map.find(keys[i]));
      i = (i + 1) % KEYS;
    }
  }
  void BM_Lookup_AbslFlatHashMap(benchmark::State& state)
  {
    const std::vector<std::string> keys = MakeKeys_();
    absl::flat_hash_map<std::string, int> map;
    for (int i = 0; i < KEYS; ++i)
      map.emplace(keys[i], i);
    size_t i = 0;
    for (auto _ : state)
    {
      benchmark::DoNotOptimize(map.find(keys[i]));
      i = (i + 1) % KEYS;
    }
  }
  BENCHMARK(BM_Lookup_KovStringMap);
  BENCHMARK(BM_Lookup_KovStringMapByCString);
  BENCHMARK(BM_Lookup_KovStringMapBySlice);
  BENCHMARK(BM_Lookup_AbslFlatHashMapByStringView);
  BENCHMARK(BM_Lookup_StdUnorderedMap);
  BENCHMARK(BM_Lookup_AbslFlatHashMap);
}
