/*
 * Computes 64-, 32- and 16-bit checksums of byte ranges. The 64-bit one uses its own table built
 * at compile time, and the other two use boost's crc_optimal. Overloads that take a starting value
 * begin from it instead of the default. The 32- and 16-bit versions return zero, or the given
 * start, for a null pointer.
 */
#include "KovCore/Headers/CRC.h"

#include <array>

#include <boost/crc.hpp>

namespace Kovan
{
  namespace
  {
    constexpr u64 CRC64_POLYNOMIAL = 0x42F0E1EBA9EA3693ull;

    constexpr std::array<u64, 256> BuildCrc64Table_()
    {
      std::array<u64, 256> table{};
      for (u64 i = 0; i < 256; ++i)
      {
        // Each entry is the remainder for its byte placed in the top eight bits and shifted out
        // one bit at a time; whenever a set top bit leaves, the polynomial is xored in.
        u64 r = i << 56;
        for (int bit = 0; bit < 8; ++bit)
          r = (r & (u64(1) << 63)) ? (r << 1) ^ CRC64_POLYNOMIAL : (r << 1);
        table[i] = r;
      }
      return table;
    }

    using TCrc32_ = boost::crc_optimal<32, 0x04C11DB7, 0xFFFFFFFF, 0xFFFFFFFF, true, true>;
    using TCrc16_ = boost::crc_optimal<16, 0x8005, 0, 0, true, true>;

    // The size is tested as a signed number: a size with its top bit set is empty.
    inline bool IsEmptySize_(size_t parSize) { return static_cast<std::ptrdiff_t>(parSize) <= 0; }

    template <class TCrc>
    typename TCrc::value_type Compute_(typename TCrc::value_type parInit, const void* parPtr, size_t parSize)
    {
      // parInit becomes the initial remainder; checksum() then applies the template's reflection
      // and final xor.
      TCrc crc(parInit);
      if (!IsEmptySize_(parSize))
        crc.process_bytes(parPtr, parSize);
      return crc.checksum();
    }
  }

  namespace Crc64
  {
    extern const std::array<u64, 256> gPolynomTable = BuildCrc64Table_();
  }

  u64 IncrementalCRC64(const void* parPtr, size_t parSize, u64 result)
  {
    const u8* p = static_cast<const u8*>(parPtr);
    const u8* const end = p + parSize;
    for (; p != end; ++p)
      result = (result << 8) ^ Crc64::gPolynomTable[(result >> 56) ^ *p];
    return result;
  }

  u64 CRC64(const void* parPtr, size_t parSize)
  {
    if (parSize == 0)
      return 0;
    // Starts from all ones and inverts the result; an empty range returns 0.
    return ~IncrementalCRC64(parPtr, parSize, ~u64(0));
  }

  u32 CRC32(const void* parPtr, size_t parSize)
  {
    if (parPtr == nullptr)
      return 0;
    return Compute_<TCrc32_>(0xFFFFFFFF, parPtr, parSize);
  }

  u32 CRC32(u32 parCRC, const void* parPtr, size_t parSize)
  {
    if (parPtr == nullptr)
      return parCRC;
    return Compute_<TCrc32_>(parCRC, parPtr, parSize);
  }

  u16 CRC16(const void* parPtr, size_t parSize)
  {
    if (parPtr == nullptr)
      return 0;
    return Compute_<TCrc16_>(0, parPtr, parSize);
  }

  u16 CRC16(u16 parCRC, const void* parPtr, size_t parSize)
  {
    if (parPtr == nullptr)
      return parCRC;
    return Compute_<TCrc16_>(parCRC, parPtr, parSize);
  }
}
