/*
 * Writes and reads integers and doubles as fixed-width big-endian bytes on standard streams,
 * through the two wrapper classes and four free functions. Integers and size_t values take four
 * bytes; doubles take eight bytes holding their bit pattern.
 */
#include "KovCore/Headers/BinaryExport.h"

#include <bit>
#include <cstdint>
#include <istream>
#include <ostream>

namespace
{
  void PutBigEndian_(std::ostream& parStream, uint64_t parValue, int parByteCount)
  {
    // Most significant byte first: 0x01020304 with a count of 4 goes out as 01 02 03 04.
    for (int shift = (parByteCount - 1) * 8; shift >= 0; shift -= 8)
      parStream.put(static_cast<char>((parValue >> shift) & 0xFF));
  }

  // A byte read from a stream that has ended carries no meaning; it counts as zero
  // so that the result is at least defined.
  uint64_t GetBigEndian_(std::istream& parStream, int parByteCount)
  {
    uint64_t value = 0;
    for (int i = 0; i < parByteCount; ++i)
    {
      const std::istream::int_type c = parStream.get();
      value = (value << 8) | (c == std::istream::traits_type::eof() ? 0u : static_cast<uint8_t>(c));
    }
    return value;
  }
}

TOutputBinaryStreamWrapper& TOutputBinaryStreamWrapper::operator<<(size_t parUnsigned)
{
  // Only the low 32 bits of the size go into the four bytes.
  PutBigEndian_(FOutStream, static_cast<uint32_t>(parUnsigned), 4);
  return *this;
}

TOutputBinaryStreamWrapper& TOutputBinaryStreamWrapper::operator<<(double parReal)
{
  PutBigEndian_(FOutStream, std::bit_cast<uint64_t>(parReal), 8);
  return *this;
}

TInputBinaryStreamWrapper& TInputBinaryStreamWrapper::operator>>(size_t& parUnsigned)
{
  parUnsigned = static_cast<size_t>(GetBigEndian_(FInStream, 4));
  return *this;
}

TInputBinaryStreamWrapper& TInputBinaryStreamWrapper::operator>>(double& parReal)
{
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i)
  {
    // Unlike GetBigEndian_, this stops at the first failed read and leaves the remaining low-order
    // bits zero.
    if (!FInStream.good())
      break;
    const std::istream::int_type c = FInStream.get();
    if (c == std::istream::traits_type::eof())
      break;
    bits |= static_cast<uint64_t>(static_cast<uint8_t>(c)) << (56 - 8 * i);
  }
  parReal = std::bit_cast<double>(bits);
  return *this;
}

void ltob_int(std::ostream& parOutStream, const int& parInt) { PutBigEndian_(parOutStream, static_cast<uint32_t>(parInt), 4); }

void ltob_double(std::ostream& parOutStream, const double& parDouble) { PutBigEndian_(parOutStream, std::bit_cast<uint64_t>(parDouble), 8); }

// The 32 bits convert back to int by wrapping, so 0xFFFFFFFF reads as -1.
int btol_int(std::istream& parInStream) { return static_cast<int>(static_cast<uint32_t>(GetBigEndian_(parInStream, 4))); }

double btol_double(std::istream& parInStream) { return std::bit_cast<double>(GetBigEndian_(parInStream, 8)); }
