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
#include "BenchReport.h"

using namespace Kovan;

namespace
{
  // Initialised at namespace scope, so StartStringsOnce runs before any benchmark builds an
  // estring; the value itself is never read.
  const bool sStringsUp = KovBench::StartStringsOnce();

  // Eight characters, the size TextFor returns for 8 or fewer.
  const char* const SHORT_TEXT = "unit_042";
  // Exactly 64 characters: the slice benchmarks cut characters 30 to 39 from it, which read "ur
  // charact".
  const char* const LONG_TEXT = "a rather long text of sixty-four characters, well past all SSOs.";

  const std::string KIB_TEXT(1024, 'k');
  const std::string KIB16_TEXT(16384, 'm');

  // The text of about parChars characters: 8 (inside the body, and in std::string's
  // own room), 64, 1 KiB or 16 KiB.
  const char* TextFor(int64_t parChars)
  {
    // Sizes between the listed ones round up to the next text: 16 gives the 64-character text, and
    // 2000 gives the 16 KiB one.
    if (parChars <= 8)
      return SHORT_TEXT;
    if (parChars <= 64)
      return LONG_TEXT;
    if (parChars <= 1024)
      return KIB_TEXT.c_str();
    return KIB16_TEXT.c_str();
  }

  // Each argument set uses lengths that TextFor maps to one of its four texts exactly.
  void Short(benchmark::internal::Benchmark* b) { KovBench::Sizes(b, "chars", {8, 64}); }
  void AllLengths(benchmark::internal::Benchmark* b) { KovBench::Sizes(b, "chars", {8, 64, 1024, 16384}); }
  void UpToKib(benchmark::internal::Benchmark* b) { KovBench::Sizes(b, "chars", {8, 64, 1024}); }
  void Long(benchmark::internal::Benchmark* b) { KovBench::Sizes(b, "chars", {64}); }

  // --- construction ---------------------------------------------------------------
  void BM_Construct_KovString(benchmark::State& state)
  {
    const char* text = TextFor(state.range(0));
    for (auto _ : state)
    {
      // The string is built and destroyed each iteration, so both the allocation and the release
      // are timed.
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
  BENCHMARK(BM_Construct_KovString)->Name("Construct/Kovan::estring")->Apply(Short);
  BENCHMARK(BM_Construct_StdString)->Name("Construct/std::string")->Apply(Short);

  // --- copy ---------------------------------------------------------------------------
  void BM_Copy_KovString(benchmark::State& state)
  {
    // The source is built once outside the loop; only the copy and its destruction are timed.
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
  BENCHMARK(BM_Copy_KovString)->Name("Copy/Kovan::estring")->Apply(AllLengths);
  BENCHMARK(BM_Copy_StdString)->Name("Copy/std::string")->Apply(AllLengths);

  // --- append: pieces of 8 characters onto an empty string --------------------------------
  void BM_Append_KovString(benchmark::State& state)
  {
    for (auto _ : state)
    {
      estring s;
      // Thirty-two pieces of 8 characters build a 256-character string, so growth past any inline
      // room is included.
      for (int64_t i = 0; i < state.range(0); ++i)
        s += SHORT_TEXT;
      benchmark::DoNotOptimize(s);
    }
  }
  void BM_Append_StdString(benchmark::State& state)
  {
    for (auto _ : state)
    {
      std::string s;
      for (int64_t i = 0; i < state.range(0); ++i)
        s += SHORT_TEXT;
      benchmark::DoNotOptimize(s);
    }
  }
  BENCHMARK(BM_Append_KovString)->Name("Append/Kovan::estring")->ArgName("pieces")->Arg(32);
  BENCHMARK(BM_Append_StdString)->Name("Append/std::string")->ArgName("pieces")->Arg(32);

  // --- compare: two strings of one long text in different bodies / differing at the end ----
  void BM_CompareEqual_KovString(benchmark::State& state)
  {
    // Two separate constructions from one pointer, so equality has to be decided on the texts.
    const estring a(TextFor(state.range(0)));
    const estring b(TextFor(state.range(0)));
    for (auto _ : state)
      benchmark::DoNotOptimize(a == b);
  }
  void BM_CompareEqual_StdString(benchmark::State& state)
  {
    const std::string a(TextFor(state.range(0)));
    const std::string b(TextFor(state.range(0)));
    for (auto _ : state)
      benchmark::DoNotOptimize(a == b);
  }
  // Unequal texts of one length whose hashes are cached: decided without the text.
  void BM_CompareUnequal_KovString(benchmark::State& state)
  {
    estring a(TextFor(state.range(0)));
    std::string other(TextFor(state.range(0)));
    // Same length, differing only at the last character, so std::string has to scan all 64
    // characters before it finds the difference.
    other.back() = '!';
    const estring b(other);
    // Both hashes are computed before the timing, so every timed comparison finds them already
    // stored.
    a.Hash();
    b.Hash();
    for (auto _ : state)
      benchmark::DoNotOptimize(a == b);
  }
  void BM_CompareUnequal_StdString(benchmark::State& state)
  {
    const std::string a(TextFor(state.range(0)));
    std::string b(TextFor(state.range(0)));
    b.back() = '!';
    for (auto _ : state)
      benchmark::DoNotOptimize(a == b);
  }
  BENCHMARK(BM_CompareEqual_KovString)->Name("CompareEqual/Kovan::estring")->Apply(Long);
  BENCHMARK(BM_CompareEqual_StdString)->Name("CompareEqual/std::string")->Apply(Long);
  BENCHMARK(BM_CompareUnequal_KovString)->Name("CompareUnequal/Kovan::estring")->Apply(Long);
  BENCHMARK(BM_CompareUnequal_StdString)->Name("CompareUnequal/std::string")->Apply(Long);

  // --- hash -------------------------------------------------------------------------------
  void BM_HashCached_KovString(benchmark::State& state)
  {
    // The first iteration computes the hash and later ones read the stored value, so the result is
    // almost all cached reads.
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
      // Hides the pointer's value from the compiler, so the hash of a constant text cannot be
      // moved out of the loop.
      benchmark::DoNotOptimize(text);
      benchmark::DoNotOptimize(HashStringCaseSensitive(text, text + n));
    }
  }
  void BM_Hash_StdString(benchmark::State& state)
  {
    const std::string s(TextFor(state.range(0)));
    // std::hash reads the whole text on every call; nothing is kept between calls.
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
  // Ours twice: the hash a string keeps in its body, and the hash of a bare text.
  BENCHMARK(BM_HashCached_KovString)->Name("Hash/Kovan::estring::Hash(cached)")->Apply(UpToKib);
  BENCHMARK(BM_HashUncached_KovString)->Name("Hash/Kovan::HashStringCaseSensitive")->Apply(UpToKib);
  BENCHMARK(BM_Hash_StdString)->Name("Hash/std::hash<std::string>")->Apply(UpToKib);
  BENCHMARK(BM_Hash_AbslString)->Name("Hash/absl::Hash<std::string>")->Apply(UpToKib);

  // --- slices: take a piece of a text, compare it and hash it -----------------------------
  void BM_Slice_KovStringSlice(benchmark::State& state)
  {
    const estring s(LONG_TEXT);
    const estring key("sixty-four");
    // The key slice is built once, outside the timing.
    const estringslice keySlice(key);
    size_t pos = 0;
    for (auto _ : state)
    {
      // Begin 30 and end 40, the same ten characters as absl's substr(30, 10), so both sides
      // compare and hash equal pieces.
      const estringslice piece(s, 30, 40);
      // The piece never equals the key, so this adds only the hash; accumulating into pos keeps
      // both results used.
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
  BENCHMARK(BM_Slice_KovStringSlice)->Name("SliceCompareHash/Kovan::estringslice");
  BENCHMARK(BM_Slice_AbslStringView)->Name("SliceCompareHash/absl::string_view");

  // --- look-up: 1000 keys, each looked up by a string that shares the stored key's body
  // (its hash cached), by a C string or a slice (hashed each time), or by the standard key ---
  constexpr int KEYS = 1000;
  // Multiples of 7919 keep all 1000 keys distinct: i = 2 gives "session.property.name_15838".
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
    // The same estring objects are inserted and looked up, so each look-up key is the stored key's
    // own string.
    std::vector<estring> keys(texts.begin(), texts.end());
    TKovMap map;
    for (int i = 0; i < KEYS; ++i)
      map.Insert_KeepOldIFN(keys[i], i);
    size_t i = 0;
    for (auto _ : state)
    {
      benchmark::DoNotOptimize(map.FindDataIFP(keys[i]));
      // Cycles through all 1000 keys in order, each once per 1000 iterations.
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
      // A bare C string carries no stored hash, so it is hashed on every look-up.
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
      // A line reads "set <key> 1": the key starts at index 4 and ends two characters before the
      // end.
      lines.emplace_back("set " + texts[i] + " 1");
    }
    size_t i = 0;
    for (auto _ : state)
    {
      // Begin 4 and end size minus 2 cut out exactly the key, without building a new string.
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
      // Length size minus 6 drops "set " (4 characters) and " 1" (2 characters), the same piece
      // the estring slice takes.
      const absl::string_view key = absl::string_view(lines[i]).substr(4, lines[i].size() - 6);
      benchmark::DoNotOptimize(map.find(key));
      i = (i + 1) % KEYS;
    }
  }
  // absl looks a const char* up as a string_view: measures the text once, builds no string.
  void BM_Lookup_AbslFlatHashMapByCString(benchmark::State& state)
  {
    const std::vector<std::string> texts = MakeKeys_();
    absl::flat_hash_map<std::string, int> map;
    for (int i = 0; i < KEYS; ++i)
      map.emplace(texts[i], i);
    size_t i = 0;
    for (auto _ : state)
    {
      benchmark::DoNotOptimize(map.find(texts[i].c_str()));
      i = (i + 1) % KEYS;
    }
  }
  void BM_Lookup_StdUnorderedMap(benchmark::State& state)
  {
    const std::vector<std::string> keys = MakeKeys_();
    // Lookups with a std::string key hash the whole text on every find.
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
  // Look-up by the stored key's own type, by C string, and by a piece of a longer text.
  BENCHMARK(BM_Lookup_KovStringMap)->Name("LookupByKey/Kovan::TStringFastHashMap")->ArgName("keys")->Arg(KEYS);
  BENCHMARK(BM_Lookup_StdUnorderedMap)->Name("LookupByKey/std::unordered_map")->ArgName("keys")->Arg(KEYS);
  BENCHMARK(BM_Lookup_AbslFlatHashMap)->Name("LookupByKey/absl::flat_hash_map")->ArgName("keys")->Arg(KEYS);
  BENCHMARK(BM_Lookup_KovStringMapByCString)->Name("LookupByCString/Kovan::TStringFastHashMap")->ArgName("keys")->Arg(KEYS);
  BENCHMARK(BM_Lookup_AbslFlatHashMapByCString)->Name("LookupByCString/absl::flat_hash_map")->ArgName("keys")->Arg(KEYS);
  BENCHMARK(BM_Lookup_KovStringMapBySlice)->Name("LookupBySlice/Kovan::TStringFastHashMap")->ArgName("keys")->Arg(KEYS);
  BENCHMARK(BM_Lookup_AbslFlatHashMapByStringView)->Name("LookupBySlice/absl::flat_hash_map")->ArgName("keys")->Arg(KEYS);
}
