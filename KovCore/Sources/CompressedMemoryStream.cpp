/*
 * Compresses memory into a block made of a four-byte little-endian uncompressed size followed by
 * zlib data, and decompresses such blocks into buffers, memory streams or raw storage. Each
 * decompression first checks the size word with CheckHeader_, sizes or checks the destination from
 * it, and then has DecodeBody_ inflate exactly that many bytes. The _AssumeDataIsValid entry
 * points hand any failure to FatalDecompressError, while the _TolerantOnData ones return the
 * result code. Compression writes the size word only once deflating has finished.
 */
#include "KovCore/Headers/CompressedMemoryStream.h"

#include <climits>
#include <cstring>
#include <memory>
#include <zlib.h>

#include "KovCore/Headers/Exception.h"
#include "KovCore/Headers/Streams.h"

namespace Kovan
{
  namespace
  {
    // One bit of literal/length code and one of distance code can stand for a
    // 258-byte match: no zlib data yields more than 1032 bytes per byte.
    constexpr uint64_t MAX_INFLATE_RATIO_ = 1032;

    uint32_t ReadSizeWord_(const void* parPtr)
    {
      const uint8_t* bytes = static_cast<const uint8_t*>(parPtr);
      // Byte 0 is the least significant, so the bytes 10 27 00 00 read as 10000.
      return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 | static_cast<uint32_t>(bytes[2]) << 16 |
             static_cast<uint32_t>(bytes[3]) << 24;
    }

    void WriteSizeWord_(void* parPtr, uint32_t parSize)
    {
      uint8_t* bytes = static_cast<uint8_t*>(parPtr);
      for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<uint8_t>(parSize >> (8 * i));
    }

    // The size word, when the buffer has one and its zlib data could hold that much.
    TDecompressResult::Type CheckHeader_(const void* parPtr, size_t parSize, uint32_t& outSize)
    {
      outSize = 0;
      if (parPtr == nullptr || parSize < COMPRESSED_SIZE_WORD_BYTES)
        return TDecompressResult::InputDataCorrupted;
      // outSize is set before the later checks, so it holds the word that was read even when one
      // of them fails.
      outSize = ReadSizeWord_(parPtr);
      // Without zlib data no progress is possible, whatever the size word says.
      if (parSize == COMPRESSED_SIZE_WORD_BYTES)
        return TDecompressResult::NotEnoughOutputSpace;
      // Rejects sizes that zlib data of this length could never produce: 10 bytes leave 6 bytes of
      // zlib data, so at most 6 * 1032 = 6192. The product is taken in 64 bits.
      if (outSize > static_cast<uint64_t>(parSize - COMPRESSED_SIZE_WORD_BYTES) * MAX_INFLATE_RATIO_)
        return TDecompressResult::InputDataCorrupted;
      return TDecompressResult::Success;
    }

    // Decodes the zlib data after a checked size word into exactly parExpected bytes.
    TDecompressResult::Type DecodeBody_(const void* parPtr, size_t parSize, uint32_t parExpected, void* parDest, z_stream_s* parStream)
    {
      size_t written = 0;
      bool inputLeft = false;
      // Inflate is given parExpected as its room, so output stops at the size word's worth.
      const TDecompressResult::Type result =
        ZLibInterface_::Inflate(parStream, static_cast<const uint8_t*>(parPtr) + COMPRESSED_SIZE_WORD_BYTES, parSize - COMPRESSED_SIZE_WORD_BYTES,
                                parDest, parExpected, written, inputLeft);
      if (result != TDecompressResult::Success)
        return result;
      // Data beyond the size word's worth, or data that ends before it, is damaged.
      if (inputLeft || written != parExpected)
        return TDecompressResult::InputDataCorrupted;
      return TDecompressResult::Success;
    }

    TDecompressResult::Type DecodeIntoBuffer_(const void* parPtr, size_t parSize, void* parDest, size_t parDestSize, z_stream_s* parStream)
    {
      uint32_t expected = 0;
      const TDecompressResult::Type header = CheckHeader_(parPtr, parSize, expected);
      if (header != TDecompressResult::Success)
        return header;
      // A null destination passes only when nothing is to be written.
      if (parDestSize < expected || (parDest == nullptr && expected != 0))
        return TDecompressResult::NotEnoughOutputSpace;
      return DecodeBody_(parPtr, parSize, expected, parDest, parStream);
    }

    TDecompressResult::Type DecodeIntoStream_(const void* parPtr, size_t parSize, TAbstractMemoryStream* parOut, z_stream_s* parStream)
    {
      uint32_t expected = 0;
      const TDecompressResult::Type header = CheckHeader_(parPtr, parSize, expected);
      if (header != TDecompressResult::Success)
        return header;
      // Resizes only when the size differs, then checks the result, since the resize may leave the
      // stream smaller than asked.
      if (parOut->Size() != expected)
        parOut->VirtualResize(expected);
      // A stream that cannot take the size cannot take the data.
      if (parOut->Size() < expected)
        return TDecompressResult::NotEnoughOutputSpace;
      return DecodeBody_(parPtr, parSize, expected, parOut->Pointer(), parStream);
    }

    void CheckOrDie_(TDecompressResult::Type parResult, z_stream_s* parStream)
    {
      if (parResult != TDecompressResult::Success)
        ZLibInterface_::FatalDecompressError(parStream, parResult);
    }

    long CompressInto_(const void* parPtr, size_t parSize, void* parDestBuffer, size_t parDestBufferSize, TProgressiveCompression_ZLIB& parZLib)
    {
      // Sizes over 32 bits cannot go into the size word and are refused, as is a buffer too small
      // for the word itself.
      if (parDestBuffer == nullptr || parDestBufferSize < COMPRESSED_SIZE_WORD_BYTES || parSize > UINT32_MAX)
        return -1;
      size_t written = 0;
      if (!ZLibInterface_::Deflate(parZLib.FState, parPtr, parSize, static_cast<uint8_t*>(parDestBuffer) + COMPRESSED_SIZE_WORD_BYTES,
                                   parDestBufferSize - COMPRESSED_SIZE_WORD_BYTES, written))
        return -1;
      // The word is written only after deflate succeeded, and the returned length counts it.
      WriteSizeWord_(parDestBuffer, static_cast<uint32_t>(parSize));
      return static_cast<long>(written + COMPRESSED_SIZE_WORD_BYTES);
    }

    // Deflates the whole input behind the size word of parOut, growing parOut while
    // zlib asks for more room (input that does not compress outgrows the first guess).
    void CompressStream_(const TAbstractMemoryStream* parIn, TAbstractMemoryStream* parOut)
    {
      const size_t n = parIn->Size();
      if (n > UINT32_MAX)
        throw EException(estring("Stream too large to compress"));
      // Starts with 1024 bytes beyond the input, room for the word and slight growth: 100 input
      // bytes give 1124.
      if (parOut->Size() != n + 1024)
        parOut->VirtualResize(n + 1024);

      TProgressiveCompression_ZLIB zlib;
      z_stream_s* stream = zlib.FState;
      Bytef dummy = 0;
      // An empty input still gets a non-null next_in, pointing at a local byte that zlib does not
      // read because avail_in is 0.
      stream->next_in = n != 0 ? static_cast<Bytef*>(parIn->Pointer()) : &dummy;
      stream->avail_in = static_cast<uInt>(n);
      size_t produced = 0;
      for (;;)
      {
        const size_t size = parOut->Size();
        // When resizing left no room past what was produced, the loop could make no progress, so
        // it throws, detaching the input first.
        if (size <= COMPRESSED_SIZE_WORD_BYTES + produced)
        {
          stream->next_in = Z_NULL;
          stream->avail_in = 0;
          throw EException(estring("Output stream too small for the compressed data"));
        }
        const size_t room = size - COMPRESSED_SIZE_WORD_BYTES - produced;
        // avail_out is a uInt, so the room is clamped to UINT_MAX on each pass.
        const uInt avail = room > UINT_MAX ? UINT_MAX : static_cast<uInt>(room);
        stream->next_out = parOut->Pointer() + COMPRESSED_SIZE_WORD_BYTES + produced;
        stream->avail_out = avail;
        deflate(stream, Z_SYNC_FLUSH);
        produced += avail - stream->avail_out;
        // Output room left over with all input taken means the flush completed. A full output may
        // hide pending data, so the stream grows by half and the loop runs again.
        if (stream->avail_in == 0 && stream->avail_out != 0)
          break;
        parOut->VirtualResize(size + size / 2);
      }
      // Pointers into the streams are cleared before the state is torn down along with zlib.
      stream->next_in = Z_NULL;
      stream->next_out = Z_NULL;
      stream->avail_out = 0;
      WriteSizeWord_(parOut->Pointer(), static_cast<uint32_t>(n));
      // Trims the stream to the size word plus the compressed bytes.
      parOut->VirtualResize(COMPRESSED_SIZE_WORD_BYTES + produced);
    }
  }

  long CompressMemory(const void* parPtr, size_t parSize, void* parDestBuffer, size_t parDestBufferSize)
  {
    TProgressiveCompression_ZLIB zlib;
    return CompressInto_(parPtr, parSize, parDestBuffer, parDestBufferSize, zlib);
  }

  long CompressMemory(const void* parPtr, size_t parSize, void* parDestBuffer, size_t parDestBufferSize, TProgressiveCompression_ZLIB* zlib)
  {
    return CompressInto_(parPtr, parSize, parDestBuffer, parDestBufferSize, *zlib);
  }

  TMemoryStream* CompressMemoryStream(const TAbstractMemoryStream* parMemoryStream)
  {
    // Starting at the size CompressStream_ wants means its first resize is skipped; the unique_ptr
    // frees the stream if compression throws.
    std::unique_ptr<TMemoryStream> out(new TMemoryStream(parMemoryStream->Size() + 1024));
    CompressStream_(parMemoryStream, out.get());
    return out.release();
  }

  void CompressMemoryStream(const TAbstractMemoryStream* parInMemoryStream, TAbstractMemoryStream* parOutMemoryStream)
  {
    CompressStream_(parInMemoryStream, parOutMemoryStream);
  }

  uint32_t GetCompressedStreamUnpackedSize(const TAbstractMemoryStream* parInMemoryStream)
  {
    return GetCompressedUnpackedSize(parInMemoryStream->Pointer(), parInMemoryStream->Size());
  }

  uint32_t GetCompressedUnpackedSize(const void* parPtr, size_t parSize)
  {
    // Short or null input returns 0, the same as a block whose data really is empty.
    if (parPtr == nullptr || parSize < COMPRESSED_SIZE_WORD_BYTES)
      return 0;
    return ReadSizeWord_(parPtr);
  }

  TMemoryStream* DecompressMemoryStream_AssumeDataIsValid(const TAbstractMemoryStream* parMemoryStream)
  {
    return DecompressMemory_AssumeDataIsValid(parMemoryStream->Pointer(), parMemoryStream->Size());
  }

  void DecompressMemoryStream_AssumeDataIsValid(const TAbstractMemoryStream* parInMemoryStream, void* parDestBuffer, size_t parDestBufferSize)
  {
    DecompressMemory_AssumeDataIsValid(parInMemoryStream->Pointer(), parInMemoryStream->Size(), parDestBuffer, parDestBufferSize);
  }

  void DecompressMemoryStream_AssumeDataIsValid(const TAbstractMemoryStream* parInMemoryStream, TAbstractMemoryStream* parOutMemoryStream)
  {
    DecompressMemory_AssumeDataIsValid(parInMemoryStream->Pointer(), parInMemoryStream->Size(), parOutMemoryStream);
  }

  void DecompressMemory_AssumeDataIsValid(const void* parPtr, size_t parSize, void* parDestBuffer, size_t parDestBufferSize)
  {
    TProgressiveDecompression_ZLIB zlib;
    CheckOrDie_(DecodeIntoBuffer_(parPtr, parSize, parDestBuffer, parDestBufferSize, zlib.FState), zlib.FState);
  }

  void DecompressMemory_AssumeDataIsValid(const void* parPtr, size_t parSize, void* parDestBuffer, size_t parDestBufferSize,
                                          TProgressiveDecompression_ZLIB* zlib)
  {
    CheckOrDie_(DecodeIntoBuffer_(parPtr, parSize, parDestBuffer, parDestBufferSize, zlib->FState), zlib->FState);
  }

  TMemoryStream* DecompressMemory_AssumeDataIsValid(const void* parPtr, size_t parSize)
  {
    TProgressiveDecompression_ZLIB zlib;
    uint32_t expected = 0;
    // The header is checked before allocating, so a size word beyond the ratio limit never sizes
    // the stream.
    CheckOrDie_(CheckHeader_(parPtr, parSize, expected), zlib.FState);
    std::unique_ptr<TMemoryStream> out(new TMemoryStream(expected));
    CheckOrDie_(DecodeBody_(parPtr, parSize, expected, out->Pointer(), zlib.FState), zlib.FState);
    return out.release();
  }

  void DecompressMemory_AssumeDataIsValid(const void* parPtr, size_t parSize, TAbstractMemoryStream* parOutMemoryStream)
  {
    TProgressiveDecompression_ZLIB zlib;
    CheckOrDie_(DecodeIntoStream_(parPtr, parSize, parOutMemoryStream, zlib.FState), zlib.FState);
  }

  void DecompressMemory_AssumeDataIsValid(const void* parPtr, size_t parSize, TRawStorageTmpl<allocator<unsigned char>>* outTriangleIB)
  {
    TProgressiveDecompression_ZLIB zlib;
    uint32_t expected = 0;
    CheckOrDie_(CheckHeader_(parPtr, parSize, expected), zlib.FState);
    // Storage is replaced only when its size differs. The new block is taken before the old one is
    // released, and a zero size leaves null storage.
    if (outTriangleIB->FSize != expected)
    {
      allocator<unsigned char> alloc;
      uint8_t* block = expected != 0 ? alloc.allocate(expected) : nullptr;
      if (outTriangleIB->FData != nullptr)
        alloc.deallocate(outTriangleIB->FData, outTriangleIB->FSize);
      outTriangleIB->Set(block, expected);
    }
    CheckOrDie_(DecodeBody_(parPtr, parSize, expected, outTriangleIB->FData, zlib.FState), zlib.FState);
  }

  TDecompressResult::Type DecompressMemory_TolerantOnData(const void* parPtr, size_t parSize, void* parDestBuffer, size_t parDestBufferSize)
  {
    TProgressiveDecompression_ZLIB zlib;
    // Failures come back as result codes, including NotEnoughOutputSpace for a buffer smaller than
    // the size word.
    return DecodeIntoBuffer_(parPtr, parSize, parDestBuffer, parDestBufferSize, zlib.FState);
  }

  TDecompressResult::Type DecompressMemory_TolerantOnData(const void* parPtr, size_t parSize, void* parDestBuffer, size_t parDestBufferSize,
                                                          TProgressiveDecompression_ZLIB* zlib)
  {
    return DecodeIntoBuffer_(parPtr, parSize, parDestBuffer, parDestBufferSize, zlib->FState);
  }

  TDecompressResult::Type DecompressMemory_TolerantOnData(const void* parPtr, size_t parSize, TAbstractMemoryStream* parOutMemoryStream)
  {
    TProgressiveDecompression_ZLIB zlib;
    return DecodeIntoStream_(parPtr, parSize, parOutMemoryStream, zlib.FState);
  }
}
