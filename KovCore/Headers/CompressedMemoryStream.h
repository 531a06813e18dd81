// The compressed-buffer format and its one-shot and progressive entry points:
//   offset 0, 4 bytes: the uncompressed size, u32 little-endian;
//   offset 4, rest:    zlib data of one sync-flushed deflate at level 9 (the 2-byte
//                      zlib header, the blocks and the empty stored block of the
//                      flush; never finished, so no final block and no Adler-32).
// A block made through a progressive compressor continues that compressor's stream:
// only the first block after a reset has the zlib header, and it decodes only through
// a progressive decompressor that has decoded every earlier block of the stream.
// Two families decode: _AssumeDataIsValid, for data this program made itself, ends the
// process on any error; _TolerantOnData, for data of doubtful origin, returns a
// TDecompressResult. Either way, data that ends before its size word's worth of bytes,
// or holds more than it says, is a failure, never a short success; the size word is
// checked against what the data could possibly hold before anything is allocated.
#pragma once
#include <cstddef>
#include <cstdint>

#include "KovCore/Headers/Allocators.h"
#include "KovCore/Headers/RawStorage.h"
#include "KovCore/Headers/zlib_interface.h"

namespace Kovan
{
  class TAbstractMemoryStream;
  class TMemoryStream;

  // Bytes of the size word in front of the zlib data.
  inline constexpr size_t COMPRESSED_SIZE_WORD_BYTES = 4;

  // Compresses into the buffer format. Returns the bytes written, size word included,
  // or -1 when the destination is too small (the size word is then not written;
  // bytes after it may have been). The first form resets the thread's stream; the
  // second continues the progressive compressor's stream.
  long CompressMemory(const void* parPtr, size_t parSize, void* parDestBuffer, size_t parDestBufferSize);
  long CompressMemory(const void* parPtr, size_t parSize, void* parDestBuffer, size_t parDestBufferSize, TProgressiveCompression_ZLIB* zlib);
  // A new stream (no reference held: the caller takes one) with the buffer format of the
  // input's bytes.
  TMemoryStream* CompressMemoryStream(const TAbstractMemoryStream* parMemoryStream);
  // The same into the caller's stream, resized to fit.
  void CompressMemoryStream(const TAbstractMemoryStream* parInMemoryStream, TAbstractMemoryStream* parOutMemoryStream);

  // The size word; 0 when there are fewer than 4 bytes.
  uint32_t GetCompressedStreamUnpackedSize(const TAbstractMemoryStream* parInMemoryStream);
  uint32_t GetCompressedUnpackedSize(const void* parPtr, size_t parSize);

  // Data this program made: any failure shows the zlib error dialog and ends the process.
  // Forms with a destination buffer need it to hold the size word's worth of bytes.
  TMemoryStream* DecompressMemoryStream_AssumeDataIsValid(const TAbstractMemoryStream* parMemoryStream);
  void DecompressMemoryStream_AssumeDataIsValid(const TAbstractMemoryStream* parInMemoryStream, void* parDestBuffer, size_t parDestBufferSize);
  void DecompressMemoryStream_AssumeDataIsValid(const TAbstractMemoryStream* parInMemoryStream, TAbstractMemoryStream* parOutMemoryStream);
  void DecompressMemory_AssumeDataIsValid(const void* parPtr, size_t parSize, void* parDestBuffer, size_t parDestBufferSize);
  void DecompressMemory_AssumeDataIsValid(const void* parPtr, size_t parSize, void* parDestBuffer, size_t parDestBufferSize,
                                          TProgressiveDecompression_ZLIB* zlib);
  TMemoryStream* DecompressMemory_AssumeDataIsValid(const void* parPtr, size_t parSize);
  void DecompressMemory_AssumeDataIsValid(const void* parPtr, size_t parSize, TAbstractMemoryStream* parOutMemoryStream);
  // The storage is reallocated, without copying, when its capacity differs from the size word.
  void DecompressMemory_AssumeDataIsValid(const void* parPtr, size_t parSize, TRawStorageTmpl<allocator<unsigned char>>* outTriangleIB);

  // Data of doubtful origin. Success means exactly the size word's bytes were decoded
  // from all of the input. A destination smaller than the size word gives
  // NotEnoughOutputSpace; data that is too short, damaged or longer than its size word
  // gives InputDataCorrupted. On failure the destination's content is undefined.
  TDecompressResult::Type DecompressMemory_TolerantOnData(const void* parPtr, size_t parSize, void* parDestBuffer, size_t parDestBufferSize);
  TDecompressResult::Type DecompressMemory_TolerantOnData(const void* parPtr, size_t parSize, void* parDestBuffer, size_t parDestBufferSize,
                                                          TProgressiveDecompression_ZLIB* zlib);
  // The stream is resized to the size word's size.
  TDecompressResult::Type DecompressMemory_TolerantOnData(const void* parPtr, size_t parSize, TAbstractMemoryStream* parOutMemoryStream);
}
