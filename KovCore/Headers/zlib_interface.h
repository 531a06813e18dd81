// zlib compression with per-thread streams. Every thread owns one deflate and one
// inflate stream (level 9, zlib wrapper), made on first use and ended when the thread
// exits; each call resets or continues one of them, so nothing is allocated per call.
// The progressive objects carry one zlib stream across many blocks, each block
// sync-flushed so that it can be decoded as soon as it arrives. A thread runs at most
// one compression sequence and one decompression sequence at a time: every one-shot
// function resets the thread's stream. The blocks' own format is in
// CompressedMemoryStream.h.
#pragma once
#include <cstddef>
#include <cstdint>

struct z_stream_s;

namespace Kovan
{
  namespace TDecompressResult
  {
    enum Type
    {
      Success = 0,
      InputDataCorrupted = 1,
      InvalidInternalState = 2,
      NotEnoughMemory = 3,
      NotEnoughOutputSpace = 4,
      UnknownError = 5,
    };
  }

  // The result of inflate as a TDecompressResult.
  TDecompressResult::Type DecompressResultFromZLib(int parZLibResult) noexcept;

  // Compresses blocks on the calling thread's deflate stream; use it on that thread only.
  class TProgressiveCompression_ZLIB
  {
  public:
    // Takes the thread's stream and resets it: the next block starts a new zlib stream.
    TProgressiveCompression_ZLIB();
    ~TProgressiveCompression_ZLIB() {}
    TProgressiveCompression_ZLIB(const TProgressiveCompression_ZLIB&) = delete;
    TProgressiveCompression_ZLIB& operator=(const TProgressiveCompression_ZLIB&) = delete;

    void ResetState();
    // One sync-flushed deflate of the input, without size word. The number of bytes
    // written, or -1 when the output could not take everything (the stream is then
    // unusable until ResetState).
    long CompressBlock(const void* parInMemory, long parInSize, void* parOutMemory, long parOutSize);

    z_stream_s* FState;
  };

  // Decompresses blocks on the calling thread's inflate stream, in the order they were
  // made; no block may be skipped. Use it on that thread only.
  class TProgressiveDecompression_ZLIB
  {
  public:
    TProgressiveDecompression_ZLIB();
    ~TProgressiveDecompression_ZLIB() {}
    TProgressiveDecompression_ZLIB(const TProgressiveDecompression_ZLIB&) = delete;
    TProgressiveDecompression_ZLIB& operator=(const TProgressiveDecompression_ZLIB&) = delete;

    void ResetState();
    // One sync-flushed inflate of a block made by CompressBlock. Success means the
    // whole block was decoded; NotEnoughOutputSpace when the output filled up before
    // the input ended (the stream is then out of step with its producer).
    TDecompressResult::Type DecompressBlock_TolerantOnData(const void* parInMemory, long parInSize, void* parOutMemory, long parOutSize);
    // The same for data this program made itself: any failure ends the process.
    void DecompressBlock_AssumeDataIsValid(const void* parInMemory, long parInSize, void* parOutMemory, long parOutSize);

    z_stream_s* FState;
  };

  namespace ZLibInterface_
  {
    // For the compressed-buffer functions. One sync-flushed deflate of the whole input
    // into the output; false when input was left over. outWritten: bytes written.
    bool Deflate(z_stream_s* parStream, const void* parIn, size_t parInSize, void* parOut, size_t parOutSize, size_t& outWritten);
    // One sync-flushed inflate. outWritten: bytes produced; outInputLeft: whether input
    // was left unconsumed. On success the stream's buffer fields are cleared.
    TDecompressResult::Type Inflate(z_stream_s* parStream, const void* parIn, size_t parInSize, void* parOut, size_t parOutSize,
                                    size_t& outWritten, bool& outInputLeft);
    // Shows the zlib error dialog and the last-resort report, then ends the process.
    [[noreturn]] void FatalDecompressError(z_stream_s* parStream, TDecompressResult::Type parResult);
  }
}
