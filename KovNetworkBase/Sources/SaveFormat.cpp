/*
 * Writes and reads a chunked save format held in a memory stream. The layout is a 16-byte header
 * (magic, version, total size, checksum), then chunks, each a 16-byte header (type, stream id,
 * size, a zero word) followed by its data. Words are big-endian, except the checksum, which is
 * stored low byte first. The writer moves through the FileHeader, ChunkData and ClosedFile states:
 * EndFile goes back to patch size and checksum, and ReopenFile allows more chunks before a later
 * EndFile. The reader reports through a visitor and copes with a stream that is still growing: a
 * chunk is delivered only once all its bytes are present, and the end is reported only after
 * CloseFile.
 */
#include "KovNetworkBase/Headers/SaveFormat.h"

#include <zlib.h>

#include <cstring>

namespace Kovan
{
  namespace
  {
    constexpr uint8_t MAGIC_[4] = {'K', 'S', 'A', 'V'};
    // The widest header of any version of the format (version 1 had 40 bytes).
    constexpr size_t WIDEST_HEADER_ = 40;

    uint32_t LoadBigEndian_(const uint8_t* parBytes) noexcept
    {
      return (uint32_t(parBytes[0]) << 24) | (uint32_t(parBytes[1]) << 16) | (uint32_t(parBytes[2]) << 8) | uint32_t(parBytes[3]);
    }

    uint32_t LoadLittleEndian_(const uint8_t* parBytes) noexcept
    {
      return uint32_t(parBytes[0]) | (uint32_t(parBytes[1]) << 8) | (uint32_t(parBytes[2]) << 16) | (uint32_t(parBytes[3]) << 24);
    }

    // The checksum of the stream's bytes from parFrom to its end.
    uint32_t ChecksumFrom_(const TAbstractMemoryStream& parStream, TStreamPos parFrom) noexcept
    {
      // A start at or past the end yields 0, the same value as an empty range.
      const TStreamPos size = parStream.Size();
      if (parFrom >= size)
        return 0;
      return SaveFileChecksum(parStream.Pointer() + parFrom, size - parFrom);
    }
  }

  uint32_t SaveFileChecksum(const void* parData, size_t parSize) noexcept
  {
    // zlib answers 1 for a null buffer whatever the start value; no bytes sum to 0.
    if (parSize == 0)
      return 0;
    // The writer and the reader both checksum through here, so the seed of 0 must stay the same on
    // both sides.
    return static_cast<uint32_t>(adler32_z(0, static_cast<const Bytef*>(parData), parSize));
  }

  bool ReadU32(uint32_t& data, TAbstractMemoryStream* stream)
  {
    uint8_t bytes[4];
    TStreamError::Type result;
    // With fewer than four bytes left it returns false and leaves data unchanged.
    if (stream->TolerantRead(bytes, 4, result) != 4)
      return false;
    data = LoadBigEndian_(bytes);
    return true;
  }

  void WriteU32(uint32_t data, PAbstractMemoryStream& stream)
  {
    const uint8_t bytes[4] = {uint8_t(data >> 24), uint8_t(data >> 16), uint8_t(data >> 8), uint8_t(data)};
    stream->Write(bytes, 4);
  }

  bool ReadBlob(void* data, size_t datasize, TAbstractMemoryStream* stream)
  {
    TStreamError::Type result;
    return stream->TolerantRead(data, datasize, result) == datasize;
  }

  void WriteBlob(const void* data, size_t datasize, PAbstractMemoryStream& stream)
  {
    if (datasize != 0)
      stream->Write(data, datasize);
  }

  // ---- writer ----

  SaveFileWritter::SaveFileWritter() : FBuffer(new TMemoryStream()) {}

  SaveFileWritter::SaveFileWritter(TAbstractMemoryStream& parMemoryStreamToFill) : FBuffer(&parMemoryStreamToFill) {}

  SaveFileWritter::SaveFileWritter(uint32_t parFileFormat) : FBuffer(new TMemoryStream()), FSaveHeaderVersion(parFileFormat) {}

  SaveFileWritter::~SaveFileWritter() = default;

  bool SaveFileWritter::WriteHeader()
  {
    if (FCurrentWriteState != SaveFileWritterState::FileHeader)
    {
      FErrno = SaveFileStatus::InvalidOperation;
      return false;
    }
    WriteBlob(MAGIC_, sizeof(MAGIC_), FBuffer);
    // The header always carries the one version this code reads.
    WriteU32(SAVE_FILE_FORMAT_VERSION, FBuffer);
    // The size and checksum words go out as zeros; EndFile patches them at this position.
    FChecksumPosition = FBuffer->Position();
    WriteU32(0, FBuffer);
    WriteU32(0, FBuffer);
    FCurrentWriteState = SaveFileWritterState::ChunkData;
    return true;
  }

  bool SaveFileWritter::WriteChunkData(uint32_t parChunkType, uint32_t parStreamId, const void* data, uint64_t size)
  {
    if (FCurrentWriteState != SaveFileWritterState::ChunkData)
    {
      FErrno = SaveFileStatus::InvalidOperation;
      return false;
    }
    // The chunk header stores the size in 32 bits, so larger data is refused before anything is
    // written.
    if (size > UINT32_MAX)
    {
      FErrno = SaveFileStatus::DataTooBig;
      return false;
    }
    WriteU32(parChunkType, FBuffer);
    WriteU32(parStreamId, FBuffer);
    WriteU32(static_cast<uint32_t>(size), FBuffer);
    // The fourth header word is always zero; the reader reads it and ignores it.
    WriteU32(0, FBuffer);
    WriteBlob(data, static_cast<size_t>(size), FBuffer);
    return true;
  }

  bool SaveFileWritter::EndFile()
  {
    if (FCurrentWriteState != SaveFileWritterState::ChunkData)
    {
      FErrno = SaveFileStatus::InvalidOperation;
      return false;
    }
    // The stored total is the whole stream size at this moment. The checksum covers everything
    // after the checksum word, meaning all chunk headers and data. For example, one 5-byte chunk
    // makes a 37-byte file: 37 is stored, and bytes 16 to 36 are summed.
    const TStreamPos size = FBuffer->Size();
    // The size is written at the saved position and the checksum in the next four bytes, leaving
    // the stream just past the header. That is why ReopenFile seeks back to the end before more
    // chunks are added.
    FBuffer->Seek(FChecksumPosition);
    WriteU32(static_cast<uint32_t>(size), FBuffer);
    const uint32_t checksum = ChecksumFrom_(*FBuffer, FChecksumPosition + 8);
    const uint8_t bytes[4] = {uint8_t(checksum), uint8_t(checksum >> 8), uint8_t(checksum >> 16), uint8_t(checksum >> 24)};
    WriteBlob(bytes, 4, FBuffer);
    FCurrentWriteState = SaveFileWritterState::ClosedFile;
    return true;
  }

  bool SaveFileWritter::ReopenFile()
  {
    if (FCurrentWriteState != SaveFileWritterState::ClosedFile)
    {
      FErrno = SaveFileStatus::InvalidOperation;
      return false;
    }
    FBuffer->Seek(FBuffer->Size());
    FCurrentWriteState = SaveFileWritterState::ChunkData;
    return true;
  }

  PMemoryView SaveFileWritter::GetFileData() const { return FBuffer->MakeView(0, FBuffer->Size(), true); }

  PMemoryView SaveFileWritter::GetFileData(size_t parMaxSize) const { return FBuffer->MakeView(0, parMaxSize, true); }

  // ---- reader ----

  SaveFileReader::SaveFileReader(TAbstractMemoryStream* parSource) : FBuffer(parSource) {}

  void SaveFileReader::ReadHeader(ISaveFileReaderVisitor* parVisitor)
  {
    FCurrentReadPosition = 0;
    FBuffer->Seek(0);
    uint8_t magic[4];
    uint32_t version = 0;
    // Both words are read before the magic is looked at.
    const bool magicCame = ReadBlob(magic, 4, FBuffer);
    if (!magicCame || !ReadU32(version, FBuffer))
    {
      parVisitor->ErrorReadingHeader(SaveFileReadError::NotEnoughData);
      return;
    }
    if (std::memcmp(magic, MAGIC_, 4) != 0)
    {
      parVisitor->ErrorReadingHeader(SaveFileReadError::WrongFileFormat);
      return;
    }
    // Recorded before the version check, so the version of a file this code cannot read is still
    // kept.
    FHeaderVersion = version;
    if (version != SAVE_FILE_FORMAT_VERSION)
    {
      parVisitor->ErrorReadingHeader(SaveFileReadError::UnreableVersion);
      return;
    }
    // Marks the size word as the writer does, so FChecksumPosition + 8 is the first chunk byte on
    // both sides.
    FChecksumPosition = FBuffer->Position();
    if (!ReadU32(FTotalSize, FBuffer) || !ReadBlob(FChecksum.data, 4, FBuffer))
    {
      parVisitor->ErrorReadingHeader(SaveFileReadError::NotEnoughData);
      return;
    }
    parVisitor->HeaderRead(SAVE_FILE_FORMAT_VERSION, FTotalSize);
    FCurrentReadPosition = static_cast<uint32_t>(FBuffer->Position());
  }

  void SaveFileReader::ReadNextChunk(ISaveFileReaderVisitor* parVisitor)
  {
    // The caller's stream position is restored unless a chunk is delivered. A chunk that is only
    // partly present is therefore read again from FCurrentReadPosition once more bytes have been
    // appended.
    const TStreamPos callerPosition = FBuffer->Position();
    FBuffer->Seek(FCurrentReadPosition);

    bool delivered = false;
    uint32_t type = 0, streamId = 0, size = 0, reserved = 0;
    if (ReadU32(type, FBuffer) && ReadU32(streamId, FBuffer) && ReadU32(size, FBuffer) && ReadU32(reserved, FBuffer))
    {
      // If the data is not all present yet, the stream is moved to its end. This way a closed file
      // with a truncated last chunk still reaches the end check below.
      const TStreamPos dataStart = FBuffer->Position();
      const TStreamPos total = FBuffer->Size();
      const TStreamPos available = dataStart < total ? total - dataStart : 0;
      // Positions are 32-bit: a chunk ending past 4 GiB is never delivered.
      if (size > available || dataStart + size > UINT32_MAX)
        FBuffer->Seek(total);
      else
      {
        // The visitor gets a pointer into the stream's own memory, not a copy.
        parVisitor->ChunkDataRead(type, streamId, FBuffer->Pointer() + dataStart, size);
        FBuffer->Seek(dataStart + size);
        delivered = true;
      }
    }

    // The end can be reported by the same call that delivers the last chunk. For example, in a
    // closed 37-byte file with one 5-byte chunk, the chunk ends at 37, which reaches
    // FEndFilePosition. In that call the sum of bytes 16 to 36 is compared with the stored
    // checksum.
    if (IsFileClosed() && FBuffer->Position() >= FEndFilePosition)
    {
      const uint32_t checksum = ChecksumFrom_(*FBuffer, FChecksumPosition + 8);
      parVisitor->EndFileReached(checksum == LoadLittleEndian_(FChecksum.data));
    }

    // Only a delivered chunk moves the read position forward; otherwise the same chunk is tried
    // again next time.
    if (delivered)
      FCurrentReadPosition = static_cast<uint32_t>(FBuffer->Position());
    else
      FBuffer->Seek(callerPosition);
  }

  void SaveFileReader::CloseFile()
  {
    // The end is fixed at the stream's size when first called; later calls keep it, and bytes
    // appended afterwards lie past it.
    if (!IsFileClosed())
      FEndFilePosition = FBuffer->Size();
  }

  // ---- self-checks ----

  void DoTestReadFormatFullData(PMemoryView& data)
  {
    SaveFileReader reader(data.get());
    reader.CloseFile();
    SaveFileReaderVisitorTester tester;
    reader.ReadHeader(&tester);
    // A closed reader reports the end at the latest once it has run out of bytes;
    // an empty view can never be closed, so it is only read once.
    if (!reader.IsFileClosed())
    {
      reader.ReadNextChunk(&tester);
      return;
    }
    // Stops only once the tester has recorded the end.
    while (!tester.FEndOfFileReached)
      reader.ReadNextChunk(&tester);
  }

  void DoTestReadFormatStreaming(PMemoryView& data)
  {
    const TStreamPos total = data->Size();
    const uint8_t* bytes = data->Pointer();
    PMemoryStream copy(new TMemoryStream());
    // The first copy holds at most WIDEST_HEADER_ bytes, so ReadHeader sees a whole header while
    // the rest of the data is still missing.
    TStreamPos copied = total < WIDEST_HEADER_ ? total : WIDEST_HEADER_;
    if (copied != 0)
      copy->Write(bytes, copied);
    SaveFileReader reader(copy.get());
    SaveFileReaderVisitorTester tester;
    reader.ReadHeader(&tester);
    if (copied == total)
      reader.CloseFile();
    if (!reader.IsFileClosed())
    {
      // Nothing at all: nothing will ever end.
      if (total == 0)
        return;
    }
    // After each read attempt, one more byte is appended and the stream position put back. This
    // feeds the reader one byte at a time, and every partial chunk is retried until it is
    // complete.
    while (!tester.FEndOfFileReached)
    {
      reader.ReadNextChunk(&tester);
      if (copied < total)
      {
        const TStreamPos position = copy->Position();
        copy->Seek(copy->Size());
        copy->Write(bytes + copied, 1);
        ++copied;
        copy->Seek(position);
      }
      // Closing only once every byte has been copied puts FEndFilePosition at the true end of the
      // data.
      if (copied == total && !reader.IsFileClosed())
        reader.CloseFile();
    }
  }
}
