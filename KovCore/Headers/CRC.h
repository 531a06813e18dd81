// Cyclic redundancy checks over byte ranges: a 64-bit CRC (CRC-64/WE, also usable
// piece by piece) that names file paths, and the CRC-32 of zlib and Ethernet and
// CRC-16/ARC. Pure functions; they detect accidental change, not forgery.
#pragma once
#include <array>
#include <cstddef>

#include "KovCore/Headers/Portability.h"

namespace Kovan
{
  namespace Crc64
  {
    // ECMA-182 polynomial 0x42F0E1EBA9EA3693, most significant bit first.
    extern const std::array<u64, 256> gPolynomTable;
  }

  // CRC-64/WE; 0 for an empty range. The range must be readable.
  u64 CRC64(const void* parPtr, size_t parSize);
  // Continues the raw register: start from all ones and complement at the end to
  // get CRC64 of the joined pieces.
  u64 IncrementalCRC64(const void* parPtr, size_t parSize, u64 result);

  // CRC-32 (ISO-HDLC). A null pointer gives 0; a size with its top bit set counts as empty.
  u32 CRC32(const void* parPtr, size_t parSize);
  // parCRC is the algorithm's initial value, not a previous result: feeding one
  // call's result into the next does not continue the CRC. A null pointer returns
  // parCRC untouched.
  u32 CRC32(u32 parCRC, const void* parPtr, size_t parSize);

  // CRC-16/ARC; the start-value form is as for CRC32 (start 0xFFFF gives CRC-16/MODBUS).
  u16 CRC16(const void* parPtr, size_t parSize);
  u16 CRC16(u16 parCRC, const void* parPtr, size_t parSize);
}
