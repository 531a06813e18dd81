/*
 * Encodes and decodes values in a big-endian wire format driven by a format string, over abstract
 * byte writers and readers; fixed-size buffer implementations of both are included. PackV and
 * UnpackV walk the format one code at a time, take the matching variadic argument for each code,
 * and stop at the first error. They return the writer's or reader's nonzero code, or a
 * PackingError value, and bytes written before an error stay in the writer. Floats and doubles are
 * sent as IEEE bit patterns built by hand, and strings carry a length prefix capped at 0xFFFF. The
 * typed helpers and EncodeMessage/DecodeMessage are thin wrappers over the same routines.
 */
#include "KovNetworkBase/Headers/NetworkPacking.h"

#include <cmath>
#include <cstring>

#include "KovCore/Headers/StackBasedAllocator.h"

namespace Kovan
{
  namespace Network
  {
    namespace
    {
      // The largest length accepted for strings and for '#' fields, when packing and when
      // unpacking.
      constexpr unsigned MAX_FIELD_SIZE_ = 0xFFFF;

      // Writes the low parBytes bytes of the value, most significant first: 0x1234 with 2 bytes
      // gives 0x12, then 0x34. parBytes must not exceed 8.
      int WriteBigEndian_(IBufferWriter& parWriter, uint64_t parValue, unsigned parBytes)
      {
        char bytes[8];
        for (unsigned i = 0; i < parBytes; ++i)
          bytes[i] = static_cast<char>(parValue >> (8 * (parBytes - 1 - i)));
        return parWriter.write(bytes, parBytes);
      }

      // The inverse of WriteBigEndian_: bytes 0x12, 0x34 give 0x1234. On a failed read, outValue
      // is left as it was.
      int ReadBigEndian_(IBufferReader& parReader, uint64_t& outValue, unsigned parBytes)
      {
        unsigned char bytes[8];
        const int r = parReader.read(reinterpret_cast<char*>(bytes), parBytes);
        if (r != 0)
          return r;
        uint64_t value = 0;
        for (unsigned i = 0; i < parBytes; ++i)
          value = (value << 8) | bytes[i];
        outValue = value;
        return 0;
      }

      // IEEE bits built from the value's normalised magnitude. Only zero and
      // finite normal values have a representation; anything else is refused
      // rather than written as bits that decode to something else.
      int PackFloating_(IBufferWriter& parWriter, double parValue, unsigned parFractionBits, int parBias, unsigned parBytes)
      {
        if (!std::isfinite(parValue))
          return PackingError::InvalidArgument;
        // Negative zero also compares equal to 0.0, so it is written as all-zero bytes and its
        // sign is not kept.
        if (parValue == 0.0)
          return WriteBigEndian_(parWriter, 0, parBytes);
        const uint64_t sign = std::signbit(parValue) ? 1 : 0;
        int exponent = 0;
        // frexp gives [0.5, 1); the wire wants [1, 2), one shift lower.
        const double normalised = 2.0 * std::frexp(std::fabs(parValue), &exponent);
        const int shift = exponent - 1;
        const int biased = shift + parBias;
        // Biased exponents 0 and 2*bias+1 are the subnormal and infinity/NaN patterns, so only 1
        // to 2*bias (1 to 254 for a float) are written.
        if (biased < 1 || biased > 2 * parBias)
          return PackingError::InvalidArgument;
        // normalised - 1 lies in [0, 1). For a value already at this precision, scaling by
        // 2^fractionBits gives a whole number, so the cast loses nothing.
        const uint64_t fraction = static_cast<uint64_t>(std::ldexp(normalised - 1.0, static_cast<int>(parFractionBits)));
        const uint64_t bits = (sign << (8 * parBytes - 1)) | (uint64_t(biased) << parFractionBits) | fraction;
        return WriteBigEndian_(parWriter, bits, parBytes);
      }

      int UnpackFloating_(IBufferReader& parReader, long double& outValue, unsigned parFractionBits, int parBias, unsigned parBytes)
      {
        uint64_t bits = 0;
        const int r = ReadBigEndian_(parReader, bits, parBytes);
        if (r != 0)
          return r;
        // All-zero bits are the only pattern read as zero; every other pattern is taken as a
        // normal number with an implicit leading 1.
        if (bits == 0)
        {
          outValue = 0;
          return 0;
        }
        const uint64_t fractionMask = (uint64_t(1) << parFractionBits) - 1;
        // This gives 8 exponent bits for a float (32-1-23) and 11 for a double (64-1-52).
        const unsigned exponentBits = 8 * parBytes - 1 - parFractionBits;
        const int exponent = static_cast<int>((bits >> parFractionBits) & ((uint64_t(1) << exponentBits) - 1));
        const long double fraction = std::ldexp(static_cast<long double>(bits & fractionMask), -static_cast<int>(parFractionBits));
        // The example's bits 0x40C00000 give exponent 129 and fraction 0.5, so the value is 1.5 *
        // 2^(129-127) = 6.0.
        long double value = std::ldexp(1.0L + fraction, exponent - parBias);
        if ((bits >> (8 * parBytes - 1)) != 0)
          value = -value;
        outValue = value;
        return 0;
      }

      // A failed read leaves the target as it was.
      template <class T>
      int ReadInteger_(IBufferReader& parReader, T* outValue, unsigned parBytes)
      {
        uint64_t value = 0;
        const int r = ReadBigEndian_(parReader, value, parBytes);
        if (r == 0)
          *outValue = static_cast<T>(value);
        return r;
      }

      template <class T>
      int ReadFloating_(IBufferReader& parReader, T* outValue, unsigned parFractionBits, int parBias, unsigned parBytes)
      {
        long double decoded = 0;
        const int r = UnpackFloating_(parReader, decoded, parFractionBits, parBias, parBytes);
        if (r == 0)
          *outValue = static_cast<T>(decoded);
        return r;
      }

      int UnpackString_(IBufferReader& parReader, estring& outValue)
      {
        uint64_t length = 0;
        int r = ReadBigEndian_(parReader, length, 4);
        if (r != 0)
          return r;
        // Checked before allocating, so a corrupt length cannot request more than 0xFFFF bytes.
        if (length > MAX_FIELD_SIZE_)
          return PackingError::InvalidArgument;
        if (length == 0)
        {
          outValue = estring();
          return 0;
        }
        TStackLocal::TAllocation<char> text(length, KOV_STACKLOCAL_ALLOCA_IFP(length));
        r = parReader.read(text.Data, static_cast<unsigned>(length));
        if (r != 0)
          return r;
        outValue = estring(text.Data, static_cast<size_t>(length));
        return 0;
      }
    }

    // FUsed grows only by sizes that passed this check, so it never exceeds FSize and the
    // subtraction cannot wrap. A refused write copies nothing.
    int TFixedBufferWriter::write(const char* data, unsigned size)
    {
      if (size > FSize - FUsed)
        return PackingError::WriterFull;
      if (size != 0)
        std::memcpy(FData + FUsed, data, size);
      FUsed += size;
      return 0;
    }

    // Follows the same rule as the writer: FRead stays within FSize, and a read that asks for too
    // much consumes nothing.
    int TFixedBufferReader::read(char* data, unsigned size)
    {
      if (size > FSize - FRead)
        return PackingError::ReaderExhausted;
      if (size != 0)
        std::memcpy(data, FData + FRead, size);
      FRead += size;
      return 0;
    }

    int Pack(IBufferWriter& parWriter, const char* parFormat, ...)
    {
      va_list args;
      va_start(args, parFormat);
      const int r = PackV(parWriter, parFormat, args);
      va_end(args);
      return r;
    }

    int Unpack(IBufferReader& parReader, const char* parFormat, ...)
    {
      va_list args;
      va_start(args, parFormat);
      const int r = UnpackV(parReader, parFormat, args);
      va_end(args);
      return r;
    }

    // The codes are B/b for 1 byte, H/h for 2, I/L/i/l for 4 and Q/q for 8. Code a writes a bool
    // as one byte, 0 or 1. f is a float, d a double, s a pointer to an estring, and '#' is
    // followed by v or c. Upper and lower case are written the same way, with a signed value sent
    // as its low bytes. For example, "Hs" with 513 and a pointer to "ab" writes 02 01 00 00 00 02
    // 'a' 'b'.
    int PackV(IBufferWriter& parWriter, const char* parFormat, va_list parArgs)
    {
      for (const char* p = parFormat; *p != '\0'; ++p)
      {
        int r = 0;
        switch (*p)
        {
          case 'B':
          case 'b':
            // Variadic char and short arguments arrive promoted to int, so they are fetched as int
            // and cut to one or two bytes.
            r = WriteBigEndian_(parWriter, static_cast<unsigned>(va_arg(parArgs, int)), 1);
            break;
          case 'H':
          case 'h':
            r = WriteBigEndian_(parWriter, static_cast<unsigned>(va_arg(parArgs, int)), 2);
            break;
          case 'I':
          case 'L':
          case 'i':
          case 'l':
            r = WriteBigEndian_(parWriter, va_arg(parArgs, uint32_t), 4);
            break;
          case 'Q':
          case 'q':
            r = WriteBigEndian_(parWriter, va_arg(parArgs, uint64_t), 8);
            break;
          case 'a':
            r = WriteBigEndian_(parWriter, va_arg(parArgs, int) != 0 ? 1 : 0, 1);
            break;
          case 'f':
          {
            const double value = va_arg(parArgs, double);
            // Narrowed first, so the fraction bits are those of the float; a value
            // that does not survive the narrowing has no representation.
            const float narrowed = static_cast<float>(value);
            // A finite double too large for a float would become infinity, so it is refused here.
            // NaN and infinity themselves are refused inside PackFloating_.
            if (std::isfinite(value) && !std::isfinite(narrowed))
              return PackingError::InvalidArgument;
            r = PackFloating_(parWriter, narrowed, 23, 127, 4);
            break;
          }
          case 'd':
            r = PackFloating_(parWriter, va_arg(parArgs, double), 52, 1023, 8);
            break;
          case 's':
          {
            // A null pointer is written as an empty string.
            const estring* text = va_arg(parArgs, const estring*);
            const size_t length = text != nullptr ? text->size() : 0;
            if (length > MAX_FIELD_SIZE_)
              return PackingError::InvalidArgument;
            r = WriteBigEndian_(parWriter, length, 4);
            if (r == 0 && length != 0)
              r = parWriter.write(text->c_str(), static_cast<unsigned>(length));
            break;
          }
          // Takes a uint32_t size and then a pointer. For v the pointer gives that many raw bytes;
          // for c it is a C string, and size counts the room including the terminator.
          case '#':
          {
            const uint32_t size = va_arg(parArgs, uint32_t);
            // A format ending in '#' reads the terminator as the kind and is refused here, so p
            // never steps past the end.
            const char kind = *++p;
            if (size > MAX_FIELD_SIZE_ || (kind != 'v' && kind != 'c'))
              return PackingError::InvalidArgument;
            if (kind == 'v')
            {
              // The pointer is fetched even when size is 0, so later arguments stay lined up with
              // their codes.
              const void* data = va_arg(parArgs, const void*);
              if (size != 0)
                r = parWriter.write(static_cast<const char*>(data), size);
            }
            else
            {
              const char* text = va_arg(parArgs, const char*);
              const size_t length = text != nullptr ? std::strlen(text) : 0;
              // For example, size 8 accepts strings of up to 7 characters. The 2-byte length loses
              // no bits, because length stays at most 0xFFFE.
              if (length + 1 > size)
                return PackingError::InvalidArgument;
              r = WriteBigEndian_(parWriter, length & 0xFFFF, 2);
              if (r == 0 && length != 0)
                r = parWriter.write(text, static_cast<unsigned>(length));
            }
            break;
          }
          default:
            return PackingError::InvalidArgument;
        }
        if (r != 0)
          return r;
      }
      return 0;
    }

    // Takes the same codes as PackV, each with a pointer to its target. An integer, float or
    // string field whose read fails leaves its target unchanged, while earlier fields keep what
    // was decoded.
    int UnpackV(IBufferReader& parReader, const char* parFormat, va_list parArgs)
    {
      for (const char* p = parFormat; *p != '\0'; ++p)
      {
        int r = 0;
        uint64_t value = 0;
        switch (*p)
        {
          case 'B':
          case 'b':
            r = ReadInteger_(parReader, va_arg(parArgs, uint8_t*), 1);
            break;
          case 'H':
          case 'h':
            r = ReadInteger_(parReader, va_arg(parArgs, uint16_t*), 2);
            break;
          case 'I':
          case 'L':
          case 'i':
          case 'l':
            r = ReadInteger_(parReader, va_arg(parArgs, uint32_t*), 4);
            break;
          case 'Q':
          case 'q':
            r = ReadInteger_(parReader, va_arg(parArgs, uint64_t*), 8);
            break;
          case 'a':
            // Read through a bool pointer, so any nonzero byte yields true.
            r = ReadInteger_(parReader, va_arg(parArgs, bool*), 1);
            break;
          case 'f':
            r = ReadFloating_(parReader, va_arg(parArgs, float*), 23, 127, 4);
            break;
          case 'd':
            r = ReadFloating_(parReader, va_arg(parArgs, double*), 52, 1023, 8);
            break;
          case 's':
          {
            estring* out = va_arg(parArgs, estring*);
            r = UnpackString_(parReader, *out);
            break;
          }
          case '#':
          {
            const uint32_t size = va_arg(parArgs, uint32_t);
            const char kind = *++p;
            if (size > MAX_FIELD_SIZE_ || (kind != 'v' && kind != 'c'))
              return PackingError::InvalidArgument;
            if (kind == 'v')
            {
              void* out = va_arg(parArgs, void*);
              if (size != 0)
                r = parReader.read(static_cast<char*>(out), size);
            }
            else
            {
              char* out = va_arg(parArgs, char*);
              // Reads the length prefix written by PackV's '#c'. The check below keeps the length
              // plus its terminator within the caller's size.
              r = ReadBigEndian_(parReader, value, 2);
              if (r != 0)
                break;
              if (value + 1 > size)
                return PackingError::InvalidArgument;
              if (value != 0)
                r = parReader.read(out, static_cast<unsigned>(value));
              // The terminator is written only after a successful read: with size 8 and length 7,
              // it goes to out[7].
              if (r == 0)
                out[value] = '\0';
            }
            break;
          }
          default:
            return PackingError::InvalidArgument;
        }
        if (r != 0)
          return r;
      }
      return 0;
    }

    // Uses the same encoding as the 'd' code, without going through a format string.
    int TNetworkPackingHelper<double>::Unpack(IBufferReader& parReader, double& outValue)
    {
      return ReadFloating_(parReader, &outValue, 52, 1023, 8);
    }

    int TNetworkPackingHelper<TKovString<char>>::Unpack(IBufferReader& parReader, TKovString<char>& outValue)
    {
      return UnpackString_(parReader, outValue);
    }

    // uint8_t and uint16_t values are passed as int because the 'B' and 'H' codes fetch an int.
    int EncodeMessage(IBufferWriter& parWriter, uint8_t parValue) { return Pack(parWriter, "B", int(parValue)); }
    int EncodeMessage(IBufferWriter& parWriter, uint16_t parValue) { return Pack(parWriter, "H", int(parValue)); }
    int EncodeMessage(IBufferWriter& parWriter, uint32_t parValue) { return Pack(parWriter, "I", parValue); }
    int EncodeMessage(IBufferWriter& parWriter, uint64_t parValue) { return Pack(parWriter, "Q", parValue); }
    // Decoding reports success as true, and on failure leaves outValue as it was.
    bool DecodeMessage(IBufferReader& parReader, uint8_t& outValue) { return Unpack(parReader, "B", &outValue) == 0; }
    bool DecodeMessage(IBufferReader& parReader, uint16_t& outValue) { return Unpack(parReader, "H", &outValue) == 0; }
    bool DecodeMessage(IBufferReader& parReader, uint32_t& outValue) { return Unpack(parReader, "I", &outValue) == 0; }
    bool DecodeMessage(IBufferReader& parReader, uint64_t& outValue) { return Unpack(parReader, "Q", &outValue) == 0; }
  }
}
