// Small portable helpers: target-platform and build-configuration names, byte-order
// conversion, gcd/lcm, and the Linux versions of the few Windows-named
// system calls the code base uses (Sleep, GetTickCount, GetLastError, ToUnicode).
#pragma once
#include <cstddef>
#include <cstdint>

#include "KovCore/Headers/IntegerTypes.h"

namespace Kovan
{
  enum TGenerateForPlatforms
  {
    GenerateForPc = 1,
    GenerateForAllPlatform = 1,
  };

  // A bit set of build configurations.
  enum TGenerateForConfigs
  {
    GenerateForRelease = 1,
    GenerateForDebug = 2,
    GenerateForFinal = 4,
    GenerateForAllConfig = 7,
  };

  enum TKovEndianness
  {
    KovBigEndian = 0,
    KovLittleEndian = 1,
  };

  // Platform and configuration names; the texts are constants owned by the program.
  u32 GetPlatformSizeOfWideChar(TGenerateForPlatforms parPlatform);
  bool IsSinglePlatform(TGenerateForPlatforms parPlatform);
  bool IsSingleConfig(TGenerateForConfigs parConfig);
  TKovEndianness GetPlatformEndianness(TGenerateForPlatforms parPlatform);
  const char* GetPlatformName(TGenerateForPlatforms parPlatform);
  const char* GetConfigName(TGenerateForConfigs parConfig);
  const char* GetTexGroupNameForPlatform(TGenerateForPlatforms parPlatform);

  // Reverse the 4 bytes of each of parCount words in place.
  void BigEndianToLittleEndian(u32* parBuffer, size_t parCount);
  void LittleEndianToBigEndian(u32* parBuffer, size_t parCount);

  // Copy parByteCount / element size elements with their bytes reversed; trailing bytes
  // that do not make a whole element are neither read nor written. Dest may equal source.
  void memcpy_endianswap16(void* parDest, const void* parSource, size_t parByteCount);
  void memcpy_endianswap32(void* parDest, const void* parSource, size_t parByteCount);
  void memcpy_endianswap64(void* parDest, const void* parSource, size_t parByteCount);
  // The platform is little-endian: a plain copy.
  void memcpy_endianswap32_ifbigendian(void* parDest, const void* parSource, size_t parByteCount);

  // Reverse each whole element in place; trailing bytes stay.
  void EndianSwap16Inplace(void* parData, size_t parSizeInBytes);
  void EndianSwap32Inplace(void* parData, size_t parSizeInBytes);
  void EndianSwap64Inplace(void* parData, size_t parSizeInBytes);

  // 1 when a or b is 0, else the greatest common divisor.
  u32 gcd(u32 a, u32 b);
  // a / gcd(a, b) * b in wrapping 32-bit arithmetic; 0 when a or b is 0.
  u32 lcm(u32 a, u32 b);

  // Suspends the calling thread; a signal may end the wait early.
  void Sleep(u32 parMilliseconds);
  // Milliseconds of the monotonic clock from an arbitrary origin, wrapping at 2^32.
  u32 GetTickCount();
  // The calling thread's errno.
  u32 GetLastError();

  // No keyboard translation on this platform: return 0 and write nothing.
  int ToUnicode(u32 parVirtKey, u32 parScanCode, const u8* parKeyState, wchar_t* outBuffer, int parBufferSize, u32 parFlags);
  int ToUnicodeEx(u32 parVirtKey, u32 parScanCode, const u8* parKeyState, wchar_t* outBuffer, int parBufferSize, u32 parFlags,
                  void* parKeyboardLayout);
}

// Digits of value in the radix (2 to 36), most significant first, '-' in front of a
// negative value, then a terminating 0; digit d is written as '0' + d. The caller gives
// room for 34 characters. A radix outside 2..36 writes the empty text.
char* itoa(int value, char* str, int radix);
wchar_t* itow(int value, wchar_t* str, int radix);

// Whether the parent process is a gdb.
bool IsDebuggerPresent();
