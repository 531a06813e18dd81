/*
 * Reads and writes bytes at a cursor FPos inside a fixed buffer FStorage of FSize bytes, and turns
 * stream error codes and access modes into short text. Read always fills the whole destination,
 * zeroing what the buffer cannot supply. TolerantRead copies only the bytes that exist and reports
 * a shortfall, and Write stores all of its bytes or none.
 */
#include "KovCore/Headers/LWStreams.h"

#include <cstring>

namespace Kovan
{
  const char* TStreamError::StreamErrorToCstr(Type parError)
  {
    switch (parError)
    {
    case SUCCESS: return "Success";
    case FILE_NOT_FOUND: return "File not found";
    case FILE_TOO_SMALL: return "File too small";
    case NOT_ENOUGH_SPACE: return "Not enough space";
    case HAS_LATENCY: return "Has latency";
    case FILE_CORRUPTED: return "file corrupted";
    case FILE_NOT_AVAILABLE: return "File not available";
    case FILE_NOT_WRITABLE: return "File not writable";
    case NOT_SUPPORTED: return "Not supported";
    case NOT_DEFINED: return "Not defined";
    }
    // Any value outside the listed enumerators yields empty text.
    return "";
  }

  const char* GetOpeningModeDesc(TAccessPolicy::OPENING_MODE parMode)
  {
    switch (parMode)
    {
    case TAccessPolicy::READ_ONLY: return "RO";
    case TAccessPolicy::WRITE_ONLY: return "WO";
    case TAccessPolicy::READ_WRITE: return "RW";
    default: return "?";
    }
  }

  void TLWSharedMemoryStream::Read(void* parDestination, TStreamPos parCount) noexcept
  {
    if (parCount == 0)
      return;
    const TStreamPos available = LWStreamsDetail_::BytesAvailable(FPos, FSize, parCount);
    if (available != 0)
      std::memcpy(parDestination, FStorage + FPos, available);
    // Zeroing the shortfall keeps stale bytes out of the caller's buffer, while FPos still
    // advances only by what was copied.
    if (available < parCount)
      std::memset(static_cast<uint8_t*>(parDestination) + available, 0, parCount - available);
    FPos += available;
  }

  TStreamPos TLWSharedMemoryStream::TolerantRead(void* parDestination, TStreamPos parCount, TStreamError::Type& outResult) noexcept
  {
    const TStreamPos available = LWStreamsDetail_::BytesAvailable(FPos, FSize, parCount);
    outResult = LWStreamsDetail_::EndsPast(FPos, FSize, parCount) ? TStreamError::FILE_TOO_SMALL : TStreamError::SUCCESS;
    if (available == 0)
      return 0;
    std::memcpy(parDestination, FStorage + FPos, available);
    FPos += available;
    return available;
  }

  void TLWSharedMemoryStream::Write(const void* parSource, TStreamPos parCount) noexcept
  {
    // All or nothing: with FSize 10 and FPos 8, a count of 3 exceeds the 2 bytes left, so nothing
    // is written. FPos > FSize is tested first so that FSize - FPos cannot wrap.
    if (parCount == 0 || FReadOnly || FPos > FSize || parCount > FSize - FPos)
      return;
    std::memmove(FStorage + FPos, parSource, parCount);
    FPos += parCount;
  }
}
