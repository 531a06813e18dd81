// UTF-8 to UTF-16 (one unit per wchar_t) and back, beside glibc's iconv and the
// standard library's wstring_convert, on an ASCII text and a mixed-script text.
#include <benchmark/benchmark.h>

#include <iconv.h>

#include <codecvt>
#include <locale>
#include <string>

#include "KovCore/Headers/SpecificHeapAllocators.h"
#include "KovCore/Headers/TextEncodings.h"
#include "BenchCore.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace
{
  // Appends whole copies of one chunk until the text reaches 4096 bytes, so it overshoots by less
  // than one chunk: the 56-byte ASCII chunk needs 74 copies, giving 4144 bytes.
  std::string MakeText(bool parMixed)
  {
    const char* ascii = "The quick brown fox jumps over the lazy dog. 0123456789 ";
    // This chunk mixes one-byte characters with two-, three- and four-byte UTF-8 sequences, so
    // conversions meet every sequence length, including one that needs a surrogate pair in UTF-16.
    const char* mixed = "Caf\xC3\xA9 na\xC3\xAFve \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xD0\xBF\xD1\x80\xD0\xB8 "
                        "\xF0\x9F\x98\x80 \xCE\xB1\xCE\xB2\xCE\xB3 test ";
    std::string text;
    while (text.size() < 4096)
      text += parMixed ? mixed : ascii;
    return text;
  }

  // Both texts are built together on the first call, before any timing loop starts, and every
  // later call returns the same buffers.
  const std::string& Text(int parMixed)
  {
    static const std::string sAscii = MakeText(false);
    static const std::string sMixed = MakeText(true);
    return parMixed ? sMixed : sAscii;
  }

  // Throughput is always counted in bytes of the UTF-8 text, even when the input is UTF-16, so
  // both directions report comparable figures.
  void SetBytes(benchmark::State& state, size_t parBytes)
  {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * parBytes));
  }

  void BM_Utf8To16_Kovan(benchmark::State& state, int parMixed)
  {
    const std::string& text = Text(parMixed);
    // Each iteration builds and returns a fresh wide string, so the time includes its allocation;
    // DoNotOptimize keeps the unused result from being optimised away.
    for (auto _ : state)
      benchmark::DoNotOptimize(Kovan::to_wstring(text));
    SetBytes(state, text.size());
  }

  // The system's own strings: the path every caller of the core library takes.
  void BM_Utf8To16_KovanEString(benchmark::State& state, int parMixed)
  {
    // Runs before the estring below is constructed.
    KovBench::StartStringsOnce();
    const Kovan::estring text(Text(parMixed));
    for (auto _ : state)
      benchmark::DoNotOptimize(Kovan::to_wstring(text));
    SetBytes(state, text.size());
  }

  void BM_Utf16To8_KovanEString(benchmark::State& state, int parMixed)
  {
    KovBench::StartStringsOnce();
    // The wide input is made once, outside the loop, so only to_string is timed.
    const Kovan::ewstring wide = Kovan::to_wstring(Kovan::estring(Text(parMixed)));
    for (auto _ : state)
      benchmark::DoNotOptimize(Kovan::to_string(wide));
    SetBytes(state, Text(parMixed).size());
  }

  void BM_Utf8To16_WStringConvert(benchmark::State& state, int parMixed)
  {
    const std::string& text = Text(parMixed);
    // The converter is built once; each from_bytes call still returns a new string.
    std::wstring_convert<std::codecvt_utf8_utf16<wchar_t>> conv;
    for (auto _ : state)
      benchmark::DoNotOptimize(conv.from_bytes(text));
    SetBytes(state, text.size());
  }

  // iconv writes UTF-16LE bytes into a reused buffer: it allocates nothing per call.
  void BM_Utf8To16_Iconv(benchmark::State& state, int parMixed)
  {
    const std::string& text = Text(parMixed);
    iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
    // Each UTF-8 byte yields at most two UTF-16LE bytes: one ASCII byte becomes two, and a
    // four-byte sequence becomes a four-byte surrogate pair. For the 4144-byte ASCII text that is
    // 8288 bytes, and the buffer holds 8304.
    std::string out(text.size() * 2 + 16, '\0');
    for (auto _ : state)
    {
      // iconv advances all four pointers and counts, so they are reset on every pass. The
      // const_cast only satisfies iconv's char** parameter.
      char* src = const_cast<char*>(text.data());
      size_t srcLeft = text.size();
      char* dst = out.data();
      size_t dstLeft = out.size();
      benchmark::DoNotOptimize(iconv(cd, &src, &srcLeft, &dst, &dstLeft));
    }
    iconv_close(cd);
    SetBytes(state, text.size());
  }

  void BM_Utf16To8_Kovan(benchmark::State& state, int parMixed)
  {
    const std::string& text = Text(parMixed);
    const std::wstring wide = Kovan::to_wstring(text);
    for (auto _ : state)
      benchmark::DoNotOptimize(Kovan::to_string(wide));
    SetBytes(state, text.size());
  }

  void BM_Utf16To8_WStringConvert(benchmark::State& state, int parMixed)
  {
    const std::string& text = Text(parMixed);
    std::wstring_convert<std::codecvt_utf8_utf16<wchar_t>> conv;
    const std::wstring wide = conv.from_bytes(text);
    for (auto _ : state)
      benchmark::DoNotOptimize(conv.to_bytes(wide));
    SetBytes(state, text.size());
  }

  void BM_Utf16To8_Iconv(benchmark::State& state, int parMixed)
  {
    const std::string& text = Text(parMixed);
    iconv_t to16 = iconv_open("UTF-16LE", "UTF-8");
    // Same bound as above: this buffer receives the untimed UTF-16LE copy that the loop decodes.
    std::string utf16(text.size() * 2 + 16, '\0');
    {
      char* src = const_cast<char*>(text.data());
      size_t srcLeft = text.size();
      char* dst = utf16.data();
      size_t dstLeft = utf16.size();
      iconv(to16, &src, &srcLeft, &dst, &dstLeft);
      // Trims the buffer to the bytes actually written, so the loop decodes no trailing zeros.
      utf16.resize(utf16.size() - dstLeft);
    }
    iconv_close(to16);
    iconv_t cd = iconv_open("UTF-8", "UTF-16LE");
    // Converting back yields the original UTF-8 byte count, so the text size plus slack is enough.
    std::string out(text.size() + 16, '\0');
    for (auto _ : state)
    {
      char* src = utf16.data();
      size_t srcLeft = utf16.size();
      char* dst = out.data();
      size_t dstLeft = out.size();
      benchmark::DoNotOptimize(iconv(cd, &src, &srcLeft, &dst, &dstLeft));
    }
    iconv_close(cd);
    SetBytes(state, text.size());
  }
}

namespace
{
  using TUtfCase = void (*)(benchmark::State&, int);

  // One case per text and direction, its name saying which: Utf8To16_ascii, Utf16To8_mixed, ...
  const bool sCasesRegistered = []
  {
    const struct
    {
      const char* Direction;
      const char* Impl;
      TUtfCase Run;
    } cases[] = {
      {"Utf8To16", "Kovan::to_wstring(std::string)", BM_Utf8To16_Kovan},
      {"Utf8To16", "Kovan::to_wstring(estring)", BM_Utf8To16_KovanEString},
      {"Utf8To16", "std::wstring_convert", BM_Utf8To16_WStringConvert},
      {"Utf8To16", "glibc::iconv", BM_Utf8To16_Iconv},
      {"Utf16To8", "Kovan::to_string(std::wstring)", BM_Utf16To8_Kovan},
      {"Utf16To8", "Kovan::to_string(ewstring)", BM_Utf16To8_KovanEString},
      {"Utf16To8", "std::wstring_convert", BM_Utf16To8_WStringConvert},
      {"Utf16To8", "glibc::iconv", BM_Utf16To8_Iconv},
    };
    // Two passes of eight cases register sixteen benchmarks, named like
    // "Utf8To16_ascii/glibc::iconv".
    for (int mixed = 0; mixed <= 1; ++mixed)
      for (const auto& c : cases)
      {
        const std::string name = std::string(c.Direction) + (mixed ? "_mixed/" : "_ascii/") + c.Impl;
        // Only the function pointer and the flag are captured, so the lambda does not depend on
        // the loop's locals after registration.
        const TUtfCase run = c.Run;
        benchmark::RegisterBenchmark(name.c_str(), [run, mixed](benchmark::State& state) { run(state, mixed); });
      }
    // The result only gives the lambda something to initialise, so registration happens during
    // static initialisation, before the benchmarks run.
    return true;
  }();
}
