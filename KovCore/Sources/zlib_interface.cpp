/*
 * Wraps zlib for block-by-block compression and decompression, giving each thread one deflate
 * stream and one inflate stream whose memory comes from the Kovan allocator. A progressive object
 * takes the constructing thread's stream and resets it, so two objects of one kind on the same
 * thread share a single stream. Each block call points the stream at the caller's buffers, runs a
 * single deflate or inflate with Z_SYNC_FLUSH, and reports how much output was written. Stream
 * history carries from block to block until ResetState. Decompression has a tolerant entry that
 * returns the result and an asserting one that ends the process on any failure.
 */
#include "KovCore/Headers/zlib_interface.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <zlib.h>

#include "KovBase/MemoryDomain.h"
#include "KovCore/Headers/Allocation.h"
#include "KovCore/Headers/Assertion.h"
#include "KovCore/Headers/MessageDlg.h"

namespace Kovan
{
  namespace
  {
    voidpf mallocForZLib(voidpf, uInt parItems, uInt parSize)
    {
      // zlib multiplies in 32 bits itself; an overflowing request gets nothing.
      const uint64_t bytes = static_cast<uint64_t>(parItems) * parSize;
      // Example: 65536 items of 65536 bytes is 2^32, above UINT_MAX, so zlib gets Z_NULL and
      // treats it as out of memory.
      if (bytes > UINT_MAX)
        return Z_NULL;
      return Kovan::malloc(MALLOC_TYPE, static_cast<size_t>(bytes), Domain::TMemoryDomainTag::Domain);
    }

    void freeForZLib(voidpf, voidpf parAddress) { Kovan::free(MALLOC_TYPE, parAddress); }

    void PrepareStream_(z_stream& parState)
    {
      // zlib reads the allocator fields and the buffer fields at init, so everything starts zeroed
      // before the three callbacks are set.
      std::memset(&parState, 0, sizeof(parState));
      parState.zalloc = mallocForZLib;
      parState.zfree = freeForZLib;
      parState.opaque = Z_NULL;
    }
  }

  // The calling thread's streams, initialised on first use and ended at thread exit.
  class TThreadLocalCompressZLibObject
  {
  public:
    TThreadLocalCompressZLibObject()
    {
      PrepareStream_(FState);
      // Every block deflated on this thread uses the best-compression level.
      deflateInit(&FState, Z_BEST_COMPRESSION);
    }
    ~TThreadLocalCompressZLibObject() { deflateEnd(&FState); }
    TThreadLocalCompressZLibObject(const TThreadLocalCompressZLibObject&) = delete;
    TThreadLocalCompressZLibObject& operator=(const TThreadLocalCompressZLibObject&) = delete;

    z_stream FState;
  };

  class TThreadLocalDecompressZLibObject
  {
  public:
    TThreadLocalDecompressZLibObject()
    {
      PrepareStream_(FState);
      inflateInit(&FState);
    }
    ~TThreadLocalDecompressZLibObject() { inflateEnd(&FState); }
    TThreadLocalDecompressZLibObject(const TThreadLocalDecompressZLibObject&) = delete;
    TThreadLocalDecompressZLibObject& operator=(const TThreadLocalDecompressZLibObject&) = delete;

    z_stream FState;
  };

  namespace
  {
    z_stream* ThreadDeflateStream_()
    {
      // A function-local thread_local object is built on each thread's first call and destroyed
      // when that thread exits.
      thread_local TThreadLocalCompressZLibObject object;
      return &object.FState;
    }

    z_stream* ThreadInflateStream_()
    {
      thread_local TThreadLocalDecompressZLibObject object;
      return &object.FState;
    }

    // Leaves the stream holding no pointers into buffers the caller is about to reuse or free.
    void ClearBuffers_(z_stream* parStream)
    {
      parStream->next_in = Z_NULL;
      parStream->avail_in = 0;
      parStream->next_out = Z_NULL;
      parStream->avail_out = 0;
    }

    // zlib counts in 32 bits; larger rooms are used up to what it can count.
    uInt ClampRoom_(size_t parSize) { return parSize > UINT_MAX ? UINT_MAX : static_cast<uInt>(parSize); }
  }

  TDecompressResult::Type DecompressResultFromZLib(int parZLibResult) noexcept
  {
    switch (parZLibResult)
    {
    // Z_OK and Z_STREAM_END both count as success; codes not listed, such as Z_NEED_DICT, become
    // UnknownError.
    case Z_OK:
    case Z_STREAM_END:
      return TDecompressResult::Success;
    case Z_BUF_ERROR:
      return TDecompressResult::NotEnoughOutputSpace;
    case Z_MEM_ERROR:
      return TDecompressResult::NotEnoughMemory;
    case Z_DATA_ERROR:
      return TDecompressResult::InputDataCorrupted;
    case Z_STREAM_ERROR:
      return TDecompressResult::InvalidInternalState;
    default:
      return TDecompressResult::UnknownError;
    }
  }

  namespace ZLibInterface_
  {
    // True only when all input was consumed and some output room was left over. outWritten is the
    // room minus what remains: 100 bytes of room with 40 left means 60 written.
    bool Deflate(z_stream_s* parStream, const void* parIn, size_t parInSize, void* parOut, size_t parOutSize, size_t& outWritten)
    {
      outWritten = 0;
      // A size zlib cannot count is never cut silently.
      if (parInSize > UINT_MAX)
        return false;
      // zlib refuses null buffers even when they are empty.
      Bytef dummy = 0;
      parStream->next_in = parIn != nullptr ? static_cast<Bytef*>(const_cast<void*>(parIn)) : &dummy;
      // Given the check above, this cast cannot truncate.
      parStream->avail_in = static_cast<uInt>(parInSize);
      parStream->next_out = parOut != nullptr ? static_cast<Bytef*>(parOut) : &dummy;
      // A null output gets no room, so that call always reports false.
      const uInt room = parOut != nullptr ? ClampRoom_(parOutSize) : 0;
      parStream->avail_out = room;
      // A sync flush ends the output on a byte boundary with everything given so far, so each
      // block can be inflated as it arrives; the return code is not used, and completeness is
      // judged by the counts alone.
      deflate(parStream, Z_SYNC_FLUSH);
      const bool complete = parStream->avail_in == 0 && parStream->avail_out != 0;
      outWritten = room - parStream->avail_out;
      ClearBuffers_(parStream);
      // An output filled to the last byte may still owe the end of the flush marker.
      return complete;
    }

    TDecompressResult::Type Inflate(z_stream_s* parStream, const void* parIn, size_t parInSize, void* parOut, size_t parOutSize,
                                    size_t& outWritten, bool& outInputLeft)
    {
      outWritten = 0;
      // Starts as true so that the early return below also reports unconsumed input.
      outInputLeft = parInSize != 0;
      // Input too large for zlib to count is reported as corrupted.
      if (parInSize > UINT_MAX)
        return TDecompressResult::InputDataCorrupted;
      Bytef dummy = 0;
      parStream->next_in = parIn != nullptr ? static_cast<Bytef*>(const_cast<void*>(parIn)) : &dummy;
      // Unlike Deflate, a null input is offered as empty whatever size is passed.
      parStream->avail_in = parIn != nullptr ? static_cast<uInt>(parInSize) : 0;
      parStream->next_out = parOut != nullptr ? static_cast<Bytef*>(parOut) : &dummy;
      const uInt room = parOut != nullptr ? ClampRoom_(parOutSize) : 0;
      parStream->avail_out = room;
      const TDecompressResult::Type result = DecompressResultFromZLib(inflate(parStream, Z_SYNC_FLUSH));
      outWritten = room - parStream->avail_out;
      outInputLeft = parStream->avail_in != 0;
      // Only on success are the buffer pointers cleared and the totals reset; after a failure, the
      // stream still points into the caller's buffers.
      if (result == TDecompressResult::Success)
      {
        ClearBuffers_(parStream);
        parStream->total_in = 0;
        parStream->total_out = 0;
      }
      return result;
    }

    void FatalDecompressError(z_stream_s* parStream, TDecompressResult::Type parResult)
    {
      const TKovDialogHelper dialog(nullptr, 108, 1, 7, "Quit game ?", false);
      dialog(L"Erreur dans la Zlib, le jeu va quitter. DecompressResult result vaut : %1\nIl est conseille de joindre a ce message le "
             L"contenu du logger (onglets systeme, 3d, reseau, kdf).\nMerci !",
             static_cast<uint32_t>(parResult));
      char message[512];
      // zlib's own message may be null, in which case an empty text is shown.
      std::snprintf(message, sizeof(message), "Erreur dans la ZLib : %d (%s)", static_cast<int>(parResult),
                    parStream != nullptr && parStream->msg != nullptr ? parStream->msg : "");
      AssertFinalFailed("KovCore/Sources/zlib_interface", 112, "false", message, true);
      // The report above ends the process; this only keeps the promise if it ever returns.
      std::abort();
    }
  }

  // Discards any state an earlier object left in this thread's deflate stream.
  TProgressiveCompression_ZLIB::TProgressiveCompression_ZLIB() : FState(ThreadDeflateStream_()) { deflateReset(FState); }

  void TProgressiveCompression_ZLIB::ResetState() { deflateReset(FState); }

  long TProgressiveCompression_ZLIB::CompressBlock(const void* parInMemory, long parInSize, void* parOutMemory, long parOutSize)
  {
    // Negative sizes give the same -1 as a block that did not fit.
    if (parInSize < 0 || parOutSize < 0)
      return -1;
    size_t written = 0;
    // On failure, the count of bytes written is dropped, although the stream has already advanced
    // through whatever deflate took.
    if (!ZLibInterface_::Deflate(FState, parInMemory, static_cast<size_t>(parInSize), parOutMemory, static_cast<size_t>(parOutSize), written))
      return -1;
    return static_cast<long>(written);
  }

  // Discards any state an earlier object left in this thread's inflate stream.
  TProgressiveDecompression_ZLIB::TProgressiveDecompression_ZLIB() : FState(ThreadInflateStream_()) { inflateReset(FState); }

  void TProgressiveDecompression_ZLIB::ResetState() { inflateReset(FState); }

  TDecompressResult::Type TProgressiveDecompression_ZLIB::DecompressBlock_TolerantOnData(const void* parInMemory, long parInSize, void* parOutMemory,
                                                                                         long parOutSize)
  {
    // Negative sizes are refused before any cast to size_t could turn them into huge values.
    if (parInSize < 0 || parOutSize < 0)
      return TDecompressResult::InvalidInternalState;
    size_t written = 0;
    bool inputLeft = false;
    const TDecompressResult::Type result =
      ZLibInterface_::Inflate(FState, parInMemory, static_cast<size_t>(parInSize), parOutMemory, static_cast<size_t>(parOutSize), written, inputLeft);
    // Input left over means the block did not fit: what came out is only its beginning.
    if (result == TDecompressResult::Success && inputLeft)
      return TDecompressResult::NotEnoughOutputSpace;
    return result;
  }

  void TProgressiveDecompression_ZLIB::DecompressBlock_AssumeDataIsValid(const void* parInMemory, long parInSize, void* parOutMemory, long parOutSize)
  {
    // Any result but success ends the process, including output that did not fit.
    const TDecompressResult::Type result = DecompressBlock_TolerantOnData(parInMemory, parInSize, parOutMemory, parOutSize);
    if (result != TDecompressResult::Success)
      ZLibInterface_::FatalDecompressError(FState, result);
  }
}
