// The "KSAV" container of save and replay files: a 16-byte header, then typed
// chunks tagged with a stream id. SaveFileWritter builds such a file in a memory
// stream; SaveFileReader reads one from a memory stream, also while it still grows
// (a replay being received), handing every complete chunk to a visitor in place.
//
// Header (16 bytes): "KSAV"; version u32 big-endian (3); total size u32 big-endian
// (the whole stream when the file was last ended); checksum u32 little-endian, the
// Adler-32 sums started from 0 (not 1) over every byte after the header.
// Chunk: type u32 BE (four characters, the first most significant), stream id u32 BE,
// data size N u32 BE, reserved u32 (0), then N data bytes. No end marker.
#pragma once
#include <cstddef>
#include <cstdint>

#include "KovCore/Headers/FixedSizeArray.h"
#include "KovCore/Headers/Streams.h"

namespace Kovan
{
  namespace SaveFileWritterState
  {
    enum Type : uint32_t
    {
      FileHeader = 0,
      ChunkData = 1,
      ClosedFile = 2,
    };
  }

  namespace SaveFileStatus
  {
    enum Type : uint32_t
    {
      Success = 0,
      Waiting = 1,
      EndOfFile = 2,
      InvalidOperation = 3,
      DataTooBig = 4,
    };
  }

  namespace SaveFileReadError
  {
    enum Type : uint32_t
    {
      WrongFileFormat = 0,
      UnreableVersion = 1,
      InvalidHeader = 2,
      NotEnoughData = 3,
      OutOfMemory = 4,
      InvalidChecksum = 5,
      NoError = 6,
    };
  }

  // Room for the widest checksum field of any version of the format.
  using TCheckSumArray = TFixedSizeArray<uint8_t, 28>;

  // The only version written and read.
  constexpr uint32_t SAVE_FILE_FORMAT_VERSION = 3;
  constexpr size_t SAVE_FILE_HEADER_SIZE = 16;
  constexpr size_t SAVE_FILE_CHUNK_HEADER_SIZE = 16;

  // A four-character code as a chunk type: 'r','p','l','y' -> 0x72706C79.
  constexpr uint32_t MakeChunkType(const char (&parCode)[5]) noexcept
  {
    return (uint32_t(uint8_t(parCode[0])) << 24) | (uint32_t(uint8_t(parCode[1])) << 16) |
           (uint32_t(uint8_t(parCode[2])) << 8) | uint32_t(uint8_t(parCode[3]));
  }

  // The format's checksum of the bytes: Adler-32 with both sums starting at 0, so
  // no bytes give 0.
  uint32_t SaveFileChecksum(const void* parData, size_t parSize) noexcept;

  // Stream primitives of the format, big-endian words and raw blobs.
  // Reads 4 bytes; false (data unchanged) when fewer came.
  bool ReadU32(uint32_t& data, TAbstractMemoryStream* stream);
  void WriteU32(uint32_t data, PAbstractMemoryStream& stream);
  // True when exactly datasize bytes came.
  bool ReadBlob(void* data, size_t datasize, TAbstractMemoryStream* stream);
  void WriteBlob(const void* data, size_t datasize, PAbstractMemoryStream& stream);

  // Writes one file: WriteHeader once, WriteChunkData any number of times, EndFile;
  // then ReopenFile, more chunks and EndFile again as often as wanted. A call out of
  // that order is refused (false, FErrno set, nothing written).
  class SaveFileWritter
  {
  public:
    // Into a new, empty memory stream of its own.
    SaveFileWritter();
    // Into the caller's stream, from its current position. The writer takes a
    // strong reference: the stream must be a counted object (held by a refptr).
    explicit SaveFileWritter(TAbstractMemoryStream& parMemoryStreamToFill);
    explicit SaveFileWritter(uint32_t parFileFormat);
    ~SaveFileWritter();
    SaveFileWritter(const SaveFileWritter&) = delete;
    SaveFileWritter& operator=(const SaveFileWritter&) = delete;

    bool WriteHeader();
    // Refused with DataTooBig when size does not fit in 32 bits.
    bool WriteChunkData(uint32_t parChunkType, uint32_t parStreamId, const void* data, uint64_t size);
    // Fills in the total size and the checksum; the position is left after the checksum.
    bool EndFile();
    // Goes back to appending chunks at the end of a closed file.
    bool ReopenFile();

    bool Closed() const noexcept { return FCurrentWriteState == SaveFileWritterState::ClosedFile; }
    size_t GetFileSize() const { return FBuffer->Size(); }
    // A read-only view of the stream from byte 0. It goes stale (shows nothing) once
    // the stream's memory moves, so copy what it shows before writing more chunks.
    PMemoryView GetFileData() const;
    PMemoryView GetFileData(size_t parMaxSize) const;

    SaveFileStatus::Type LastError() const noexcept { return FErrno; }
    TAbstractMemoryStream* Stream() const noexcept { return FBuffer.get(); }

  private:
    PAbstractMemoryStream FBuffer;
    TStreamPos FChecksumPosition = 0; // position of the total-size field
    [[maybe_unused]] uint32_t FSaveHeaderVersion = SAVE_FILE_FORMAT_VERSION;
    SaveFileWritterState::Type FCurrentWriteState = SaveFileWritterState::FileHeader;
    SaveFileStatus::Type FErrno = SaveFileStatus::Success;
  };

  // What a reader reports. ChunkDataRead's data points into the source stream's
  // memory and is valid until that stream is written or resized.
  class ISaveFileReaderVisitor
  {
  public:
    virtual void ErrorReadingHeader(SaveFileReadError::Type parReason) = 0;
    virtual void HeaderRead(uint32_t parVersion, uint32_t parFileSize) = 0;
    virtual void ChunkDataRead(uint32_t parChunkType, uint32_t parSteamId, void* data, size_t size) = 0;
    virtual void EndFileReached(bool parIsChecksumValid) = 0;

  protected:
    ~ISaveFileReaderVisitor() = default;
  };

  // Reads one file from a stream it does not own: ReadHeader once, then ReadNextChunk
  // repeatedly, each call delivering at most one chunk, and only once all its bytes
  // are there. The producer calls CloseFile once everything is in; from then on the
  // call that reaches the end reports EndFileReached with the checksum verdict.
  class SaveFileReader
  {
  public:
    explicit SaveFileReader(TAbstractMemoryStream* parSource);
    // Virtual: the replay manager hands out readers of its own kind for plain delete.
    virtual ~SaveFileReader() = default;
    SaveFileReader(const SaveFileReader&) = delete;
    SaveFileReader& operator=(const SaveFileReader&) = delete;

    void ReadHeader(ISaveFileReaderVisitor* parVisitor);
    void ReadNextChunk(ISaveFileReaderVisitor* parVisitor);
    // No more bytes will come: the file ends at the source's current size. A source
    // still empty leaves the reader open, since an end at 0 means open.
    void CloseFile();
    bool IsFileClosed() const noexcept { return FEndFilePosition != 0; }

    uint32_t HeaderVersion() const noexcept { return FHeaderVersion; }
    uint32_t TotalSize() const noexcept { return FTotalSize; }

  private:
    TAbstractMemoryStream* FBuffer;
    uint32_t FTotalSize = 0;
    uint32_t FCurrentReadPosition = 0; // where the next chunk header starts
    TStreamPos FChecksumPosition = 8;
    TStreamPos FEndFilePosition = 0;
    TCheckSumArray FChecksum{};
    uint32_t FHeaderVersion = 255;
  };

  // A visitor that only notes that the end was reached.
  class SaveFileReaderVisitorTester : public ISaveFileReaderVisitor
  {
  public:
    void ErrorReadingHeader(SaveFileReadError::Type) override {}
    void HeaderRead(uint32_t, uint32_t) override {}
    void ChunkDataRead(uint32_t, uint32_t, void*, size_t) override {}
    void EndFileReached(bool) override { FEndOfFileReached = true; }

    bool FEndOfFileReached = false;
  };

  // Self-checks of the format: read a whole file held in a view, at once and as if it
  // arrived byte by byte. Both only prove that reading ends.
  void DoTestReadFormatFullData(PMemoryView& data);
  void DoTestReadFormatStreaming(PMemoryView& data);
}
