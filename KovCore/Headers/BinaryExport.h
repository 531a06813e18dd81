// Numbers written to and read from standard byte streams in big-endian order (most
// significant byte first), whatever the machine's own order: for files that other
// tools read. Every byte goes through the stream's single-character put or get; the
// streams keep their own error state and nothing here reports an error.
#pragma once
#include <cstddef>
#include <iosfwd>

class TOutputBinaryStreamWrapper
{
public:
  explicit TOutputBinaryStreamWrapper(std::ostream& parOutStream) : FOutStream(parOutStream) {}

  // Four bytes: only the low 32 bits of the value are written.
  TOutputBinaryStreamWrapper& operator<<(size_t parUnsigned);
  // Eight bytes: the IEEE 754 bits, bits 63..56 first.
  TOutputBinaryStreamWrapper& operator<<(double parReal);

private:
  std::ostream& FOutStream;
};

class TInputBinaryStreamWrapper
{
public:
  explicit TInputBinaryStreamWrapper(std::istream& parInStream) : FInStream(parInStream) {}

  // Four bytes into the low 32 bits; the high 32 bits are zero.
  TInputBinaryStreamWrapper& operator>>(size_t& parUnsigned);
  // Eight bytes; stops at the first end or failure of the stream.
  TInputBinaryStreamWrapper& operator>>(double& parReal);

private:
  std::istream& FInStream;
};

// Four bytes, two's complement, most significant first.
void ltob_int(std::ostream& parOutStream, const int& parInt);
// Eight bytes, the IEEE 754 bits, most significant byte first.
void ltob_double(std::ostream& parOutStream, const double& parDouble);
int btol_int(std::istream& parInStream);
double btol_double(std::istream& parInStream);
