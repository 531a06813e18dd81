// Field packing of the client and match-making protocols: a format text of
// letters says which fields follow, printf-style, and every multi-byte value
// travels most significant byte first. Pack writes to an IBufferWriter, Unpack
// reads from an IBufferReader; the fixed implementations wrap a caller's buffer.
//
// Letters (wire bytes; Pack argument; Unpack target):
//   B b  1            int, low byte         u8*
//   H h  2            int, low 16 bits      u16*
//   I L i l  4        32-bit integer        u32*
//   Q q  8            64-bit integer        u64*
//   a    1 (0 or 1)   int (a bool)          bool*
//   f    4, IEEE      double -> float       float*
//   d    8, IEEE      double                double*
//   s    u32 length + bytes (<= 65535)     const estring*        estring*
//   #v   N raw bytes  u32 N, const void*    u32 N, void* (N bytes)
//   #c   u16 length + bytes  u32 N, const char* (strlen+1 <= N)
//                                           u32 N, char* (N bytes, NUL added)
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "KovCore/Headers/KovString.h"

namespace Kovan
{
  namespace Network
  {
    // Result codes of packing.
    namespace PackingError
    {
      enum Type
      {
        Success = 0,
        WriterFull = 1,        // from TFixedBufferWriter
        ReaderExhausted = 2,   // from TFixedBufferReader
        InvalidArgument = 22,  // bad letter, broken size limit, unrepresentable float
      };
    }

    class IBufferWriter
    {
    public:
      virtual ~IBufferWriter() {}
      // Appends size bytes; 0 on success, otherwise an error code.
      virtual int write(const char* data, unsigned size) = 0;
    };

    class IBufferReader
    {
    public:
      virtual ~IBufferReader() {}
      // Takes the next size bytes; 0 on success, otherwise an error code.
      virtual int read(char* data, unsigned size) = 0;
    };

    // Writes into a caller's area; a write that does not fit is refused whole (code 1).
    class TFixedBufferWriter : public IBufferWriter
    {
    public:
      TFixedBufferWriter(char* parData, size_t parSize) noexcept : FData(parData), FSize(parSize), FUsed(0) {}
      int write(const char* data, unsigned size) override;
      size_t Used() const noexcept { return FUsed; }

      char* FData;
      size_t FSize;
      size_t FUsed;
    };

    // Reads from a caller's area; a read past its end is refused whole (code 2).
    class TFixedBufferReader : public IBufferReader
    {
    public:
      TFixedBufferReader(const char* parData, size_t parSize) noexcept : FData(parData), FSize(parSize), FRead(0) {}
      int read(char* data, unsigned size) override;
      size_t Remaining() const noexcept { return FSize - FRead; }

      const char* FData;
      size_t FSize;
      size_t FRead;
    };

    // Stop at the first failure: what was written or read before it stays so.
    int Pack(IBufferWriter& parWriter, const char* parFormat, ...);
    int PackV(IBufferWriter& parWriter, const char* parFormat, va_list parArgs);
    int Unpack(IBufferReader& parReader, const char* parFormat, ...);
    int UnpackV(IBufferReader& parReader, const char* parFormat, va_list parArgs);

    template <class T>
    struct TNetworkPackingHelper;

    template <>
    struct TNetworkPackingHelper<double>
    {
      static int Unpack(IBufferReader& parReader, double& outValue);
    };

    template <>
    struct TNetworkPackingHelper<TKovString<char>>
    {
      static int Unpack(IBufferReader& parReader, TKovString<char>& outValue);
    };

    // Codecs of the single-number messages ("B", "H", "I", "Q").
    int EncodeMessage(IBufferWriter& parWriter, uint8_t parValue);
    int EncodeMessage(IBufferWriter& parWriter, uint16_t parValue);
    int EncodeMessage(IBufferWriter& parWriter, uint32_t parValue);
    int EncodeMessage(IBufferWriter& parWriter, uint64_t parValue);
    bool DecodeMessage(IBufferReader& parReader, uint8_t& outValue);
    bool DecodeMessage(IBufferReader& parReader, uint16_t& outValue);
    bool DecodeMessage(IBufferReader& parReader, uint32_t& outValue);
    bool DecodeMessage(IBufferReader& parReader, uint64_t& outValue);
  }
}
