/*
 * Gathers platform helpers: fixed answers for the PC target and the build configurations,
 * byte-order swapping, and integer gcd and lcm. It also covers sleeping, millisecond ticks from
 * the high-performance counter, and POSIX versions of itoa, itow and a debugger check. The target
 * is treated as little-endian, so the swap helpers always reverse bytes and the if-big-endian copy
 * is a plain copy.
 */
#include "KovCore/Headers/Portability.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <ios>
#include <string>
#include <sys/types.h>
#include <unistd.h>

#include "KovCore/Headers/Timers.h"


namespace Kovan
{
  // PC gets 4 bytes, every other platform 2.
  u32 GetPlatformSizeOfWideChar(TGenerateForPlatforms parPlatform) { return parPlatform == GenerateForPc ? 4 : 2; }

  bool IsSinglePlatform(TGenerateForPlatforms parPlatform) { return parPlatform == GenerateForPc; }

  bool IsSingleConfig(TGenerateForConfigs parConfig)
  {
    return parConfig == GenerateForRelease || parConfig == GenerateForDebug || parConfig == GenerateForFinal;
  }

  TKovEndianness GetPlatformEndianness(TGenerateForPlatforms) { return KovLittleEndian; }

  const char* GetPlatformName(TGenerateForPlatforms parPlatform) { return parPlatform == GenerateForPc ? "PC" : ""; }

  const char* GetConfigName(TGenerateForConfigs parConfig)
  {
    switch (static_cast<int>(parConfig))
    {
      case GenerateForRelease: return "Release";
      case GenerateForDebug: return "Debug";
      case GenerateForFinal: return "Final";
      default: return "";
    }
  }

  const char* GetTexGroupNameForPlatform(TGenerateForPlatforms parPlatform) { return parPlatform == GenerateForPc ? "TexGroup" : ""; }

  namespace
  {
    inline u16 Swap_(u16 v) { return __builtin_bswap16(v); }
    inline u32 Swap_(u32 v) { return __builtin_bswap32(v); }
    inline u64 Swap_(u64 v) { return __builtin_bswap64(v); }

    // Element by element through a local, so unaligned and identical ranges both work.
    template <class T>
    void CopySwapped_(void* parDest, const void* parSource, size_t parByteCount)
    {
      auto* dst = static_cast<unsigned char*>(parDest);
      auto* src = static_cast<const unsigned char*>(parSource);
      // Only whole elements are handled: 10 bytes with a 4-byte type swap two elements and leave
      // the last 2 bytes untouched.
      size_t count = parByteCount / sizeof(T);
      for (size_t i = 0; i < count; ++i)
      {
        T v;
        std::memcpy(&v, src + i * sizeof(T), sizeof(T));
        v = Swap_(v);
        std::memcpy(dst + i * sizeof(T), &v, sizeof(T));
      }
    }
  }

  void BigEndianToLittleEndian(u32* parBuffer, size_t parCount)
  {
    for (size_t i = 0; i < parCount; ++i)
      parBuffer[i] = Swap_(parBuffer[i]);
  }

  // Reversing bytes is its own inverse, so both directions share one routine.
  void LittleEndianToBigEndian(u32* parBuffer, size_t parCount) { BigEndianToLittleEndian(parBuffer, parCount); }

  void memcpy_endianswap16(void* parDest, const void* parSource, size_t parByteCount) { CopySwapped_<u16>(parDest, parSource, parByteCount); }
  void memcpy_endianswap32(void* parDest, const void* parSource, size_t parByteCount) { CopySwapped_<u32>(parDest, parSource, parByteCount); }
  void memcpy_endianswap64(void* parDest, const void* parSource, size_t parByteCount) { CopySwapped_<u64>(parDest, parSource, parByteCount); }

  void memcpy_endianswap32_ifbigendian(void* parDest, const void* parSource, size_t parByteCount)
  {
    // memmove is used because the ranges may overlap; identical or empty ranges need no copy.
    if (parByteCount != 0 && parDest != parSource)
      std::memmove(parDest, parSource, parByteCount);
  }

  void EndianSwap16Inplace(void* parData, size_t parSizeInBytes) { CopySwapped_<u16>(parData, parData, parSizeInBytes); }
  void EndianSwap32Inplace(void* parData, size_t parSizeInBytes) { CopySwapped_<u32>(parData, parData, parSizeInBytes); }
  void EndianSwap64Inplace(void* parData, size_t parSizeInBytes) { CopySwapped_<u64>(parData, parData, parSizeInBytes); }

  u32 gcd(u32 a, u32 b)
  {
    if (a == 0 || b == 0)
      return 1;
    // Euclid's algorithm: gcd(12, 18) steps through (18, 12), (12, 6) and (6, 0), then returns 6.
    while (b != 0)
    {
      u32 r = a % b;
      a = b;
      b = r;
    }
    return a;
  }

  // Dividing before multiplying keeps the intermediate value small: lcm(12, 18) is 12 / 6 * 18 =
  // 36.
  u32 lcm(u32 a, u32 b) { return a / gcd(a, b) * b; }

  void Sleep(u32 parMilliseconds)
  {
    // Seconds and nanoseconds apart, so a long wait cannot overflow a microsecond count.
    timespec ts;
    // 2500 ms becomes 2 s and 500000000 ns.
    ts.tv_sec = static_cast<time_t>(parMilliseconds / 1000);
    ts.tv_nsec = static_cast<long>(parMilliseconds % 1000) * 1000000L;
    nanosleep(&ts, nullptr);
  }

  u32 GetTickCount()
  {
    // Ticks times the inverse frequency give seconds, which are then scaled to milliseconds. The
    // u32 result keeps the low 32 bits, so it wraps after about 49.7 days.
    double ms = static_cast<double>(GetHighPerformanceCounter().GetUnderlyingData()) * gPerformanceCounterInvFrequency.Value * 1000.0;
    // Through 64 bits: converting a double beyond 2^32 straight to u32 is undefined.
    return static_cast<u32>(static_cast<u64>(ms));
  }

  u32 GetLastError() { return static_cast<u32>(errno); }

  int ToUnicode(u32, u32, const u8*, wchar_t*, int, u32) { return 0; }
  int ToUnicodeEx(u32, u32, const u8*, wchar_t*, int, u32, void*) { return 0; }
}

namespace
{
  template <class C>
  C* IntToText_(int value, C* str, int radix)
  {
    // A radix outside 2 to 36 yields an empty string.
    if (radix < 2 || radix > 36)
    {
      str[0] = 0;
      return str;
    }
    // Work on the magnitude as unsigned, which also holds INT_MIN.
    unsigned int magnitude = value < 0 ? 0u - static_cast<unsigned int>(value) : static_cast<unsigned int>(value);
    // One slot per bit covers the longest case, base 2. Digits are collected least significant
    // first and written back reversed, so -10 in base 10 gives "-10".
    C digits[sizeof(int) * CHAR_BIT];
    size_t n = 0;
    do
    {
      digits[n++] = static_cast<C>('0' + magnitude % static_cast<unsigned int>(radix));
      magnitude /= static_cast<unsigned int>(radix);
    } while (magnitude != 0);
    C* out = str;
    if (value < 0)
      *out++ = '-';
    while (n != 0)
      *out++ = digits[--n];
    *out = 0;
    return str;
  }
}

char* itoa(int value, char* str, int radix) { return IntToText_(value, str, radix); }

wchar_t* itow(int value, wchar_t* str, int radix) { return IntToText_(value, str, radix); }

// Reports true when the parent process's executable name, after the last '/', contains "gdb". Any
// failure to read the link counts as false.
bool IsDebuggerPresent()
{
  char linkPath[64];
  std::snprintf(linkPath, sizeof(linkPath), "/proc/%d/exe", static_cast<int>(getppid()));
  char target[256];
  ssize_t len = readlink(linkPath, target, sizeof(target) - 1);
  if (len < 0)
    return false;
  // readlink does not terminate the text, so one byte was kept free for the zero.
  target[len] = 0;
  const char* lastSlash = std::strrchr(target, '/');
  return lastSlash != nullptr && std::strstr(lastSlash, "gdb") != nullptr;
}
