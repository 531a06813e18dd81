// What every stream shares: positions and sizes, the result codes of tolerant
// operations, the opening modes, and TLWSharedMemoryStream, a light non-virtual
// window on memory the caller owns. Reads and writes through a window never leave it.
#pragma once
#include <cstddef>
#include <cstdint>

namespace Kovan
{
  using TStreamPos = size_t;
  // A file's modification time as the file layer reports it.
  using TFileAge = int32_t;

  namespace TStreamError
  {
    enum Flag
    {
      CRITICAL_ERROR = 256,
    };

    enum Type
    {
      SUCCESS = 0,
      FILE_NOT_FOUND = 1,
      FILE_TOO_SMALL = 2,
      NOT_ENOUGH_SPACE = 3,
      HAS_LATENCY = 7,
      FILE_CORRUPTED = 8,
      FILE_NOT_AVAILABLE = CRITICAL_ERROR + 4,
      FILE_NOT_WRITABLE = CRITICAL_ERROR + 5,
      NOT_SUPPORTED = CRITICAL_ERROR + 6,
      NOT_DEFINED = 65535,
    };

    // The text of a code; an empty text for a value that is no code.
    const char* StreamErrorToCstr(Type parError);
  }

  namespace TAccessPolicy
  {
    enum OPENING_MODE_FLAGS
    {
      FLAG_READ = 1,
      FLAG_WRITE = 2,
      FLAG_ERROR_TOLERANT = 4,
      FLAG_ONLY_IF_NO_LATENCY = 8,
      FLAG_APPEND = 16,
    };

    enum OPENING_MODE
    {
      READ_ONLY = FLAG_READ,
      WRITE_ONLY = FLAG_WRITE,
      READ_WRITE = FLAG_READ | FLAG_WRITE,
      READ_ONLY_TOLERANT = FLAG_READ | FLAG_ERROR_TOLERANT,
      WRITE_ONLY_TOLERANT = FLAG_WRITE | FLAG_ERROR_TOLERANT,
      WRITE_APPEND = FLAG_WRITE | FLAG_APPEND,
    };
  }

  // "RO", "WO" or "RW"; "?" for every other mode, the tolerant and append ones included.
  const char* GetOpeningModeDesc(TAccessPolicy::OPENING_MODE parMode);

  namespace LWStreamsDetail_
  {
  // The whence of SeekFrom: 0 from the start, 2 back from the end, anything else from
  // the position (modulo 2^64, so a backward move passes the two's complement).
  inline TStreamPos SeekTarget(TStreamPos parPosition, TStreamPos parSize, TStreamPos parOffset, int parWhence)
  {
    if (parWhence == 0)
      return parOffset;
    if (parWhence == 2)
      return parSize - parOffset;
    return parPosition + parOffset;
  }

  // parPosition + parCount lies past parSize, without overflowing.
  inline bool EndsPast(TStreamPos parPosition, TStreamPos parSize, TStreamPos parCount)
  {
    return parPosition > parSize || parCount > parSize - parPosition;
  }

  // Bytes that can be read at parPosition of parSize bytes, at most parCount.
  inline TStreamPos BytesAvailable(TStreamPos parPosition, TStreamPos parSize, TStreamPos parCount)
  {
    if (parPosition >= parSize)
      return 0;
    return parCount < parSize - parPosition ? parCount : parSize - parPosition;
  }
  }

  // A window on memory the caller owns and keeps alive. The position may stand
  // anywhere; every transfer is bounded by the window, and a read-only window
  // takes no write.
  class TLWSharedMemoryStream
  {
  public:
    TLWSharedMemoryStream() noexcept : FStorage(nullptr), FSize(0), FPos(0), FReadOnly(true) {}
    TLWSharedMemoryStream(uint8_t* parStorage, TStreamPos parSize, bool parReadOnly) noexcept
      : FStorage(parStorage), FSize(parStorage != nullptr ? parSize : 0), FPos(0), FReadOnly(parReadOnly)
    {
    }
    // Memory given as constant is never written, whatever the flag says.
    TLWSharedMemoryStream(const uint8_t* parStorage, TStreamPos parSize, bool) noexcept
      : TLWSharedMemoryStream(const_cast<uint8_t*>(parStorage), parSize, true)
    {
    }

    TStreamPos Size() const noexcept { return FSize; }
    TStreamPos Position() const noexcept { return FPos; }
    uint8_t* Pointer() const noexcept { return FStorage; }
    bool IsReadOnly() const noexcept { return FReadOnly; }
    void Seek(TStreamPos parPosition) noexcept { FPos = parPosition; }
    void SeekFrom(TStreamPos parOffset, int parWhence) noexcept { FPos = LWStreamsDetail_::SeekTarget(FPos, FSize, parOffset, parWhence); }
    // The window does not change size.
    void SetSize(TStreamPos) noexcept {}

    // Copies what the window holds from the position, at most parCount bytes, and
    // advances past them; the rest of the destination is zero-filled.
    void Read(void* parDestination, TStreamPos parCount) noexcept;
    // Bytes read; FILE_TOO_SMALL when fewer than parCount remained.
    TStreamPos TolerantRead(void* parDestination, TStreamPos parCount, TStreamError::Type& outResult) noexcept;
    // All or nothing: a read-only window, or bytes that would pass its end, write nothing.
    void Write(const void* parSource, TStreamPos parCount) noexcept;

    // A new window and flag; the position stays.
    void SetPointerAndSizeAndAccessPolicy(uint8_t* parStorage, TStreamPos parSize, bool parReadOnly) noexcept
    {
      FStorage = parStorage;
      FSize = parStorage != nullptr ? parSize : 0;
      FReadOnly = parReadOnly;
    }

  protected:
    uint8_t* FStorage;
    TStreamPos FSize;
    TStreamPos FPos;
    bool FReadOnly;
  };
}
