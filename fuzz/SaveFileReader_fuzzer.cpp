// The save-file reader fed outside bytes, once whole and once in pieces whose size
// the input chooses, against a plain reading of the format: the same header
// verdict, the same chunks in the same order, and the same checksum verdict.
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "KovCore/Headers/Streams.h"
#include "KovNetworkBase/Headers/SaveFormat.h"
#include "fuzz/FuzzRequire.h"
#include "fuzz/FuzzStartup.h"

using namespace Kovan;

using Kovan::Fuzzing::Require;

namespace
{
  // A 32-bit big-endian read of four bytes.
  uint32_t Be_(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

  struct TResult_
  {
    int FError = -1;  // the header error, or -1 when the header was read
    std::vector<std::tuple<uint32_t, uint32_t, std::string>> FChunks;
    // Every end-of-file verdict is recorded, so an end reported twice fails the comparison.
    std::vector<bool> FEnds;
    bool operator==(const TResult_&) const = default;
  };

  struct TVisitor_ : ISaveFileReaderVisitor
  {
    void ErrorReadingHeader(SaveFileReadError::Type r) override { FResult.FError = int(r); }
    void HeaderRead(uint32_t, uint32_t) override {}
    void ChunkDataRead(uint32_t t, uint32_t s, void* d, size_t n) override
    {
      FResult.FChunks.emplace_back(t, s, std::string(static_cast<const char*>(d), n));
    }
    void EndFileReached(bool v) override { FResult.FEnds.push_back(v); }
    TResult_ FResult;
  };

  // The header is 16 bytes: "KSAV", big-endian version 3, then a little-endian checksum at offset
  // 12. The checks run in order, so a 10-byte file with the wrong magic reports WrongFileFormat
  // rather than NotEnoughData.
  TResult_ Reference_(const uint8_t* d, size_t n)
  {
    TResult_ r;
    if (n < 8)
      r.FError = SaveFileReadError::NotEnoughData;
    else if (std::memcmp(d, "KSAV", 4) != 0)
      r.FError = SaveFileReadError::WrongFileFormat;
    else if (Be_(d + 4) != 3)
      r.FError = SaveFileReadError::UnreableVersion;
    else if (n < 16)
      r.FError = SaveFileReadError::NotEnoughData;
    if (r.FError != -1)
      return r;
    size_t at = 16;
    // Each chunk is a 16-byte head (type, second field, big-endian size at +8) followed by its
    // data.
    while (at + 16 <= n)
    {
      const size_t size = Be_(d + at + 8);
      // Compared against the room left instead of at + 16 + size, so a huge size cannot overflow.
      // A chunk running past the end stops the list, but the checksum verdict still follows.
      if (size > n - at - 16)
        break;
      r.FChunks.emplace_back(Be_(d + at), Be_(d + at + 4), std::string(reinterpret_cast<const char*>(d + at + 16), size));
      at += 16 + size;
    }
    const uint32_t stored = uint32_t(d[12]) | uint32_t(d[13]) << 8 | uint32_t(d[14]) << 16 | uint32_t(d[15]) << 24;
    // Over every byte after the header, whether or not the chunks filled it: with n = 20 no chunk
    // fits, and the checksum covers 4 bytes.
    r.FEnds.push_back(SaveFileChecksum(d + 16, n - 16) == stored);
    return r;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* parData, size_t parSize)
{
  if (parSize < 1)
    return 0;
  // Pieces of 1 to 64 bytes.
  const size_t piece = 1 + parData[0] % 64;
  const uint8_t* file = parData + 1;
  const size_t size = parSize - 1;
  const TResult_ expected = Reference_(file, size);

  // Whole and closed.
  {
    PMemoryStream source(new TMemoryStream());
    if (size != 0)
      source->Write(file, size);
    SaveFileReader reader(source.get());
    // Closed before reading, so an incomplete chunk ends the file instead of waiting for more.
    reader.CloseFile();
    TVisitor_ visitor;
    reader.ReadHeader(&visitor);
    if (visitor.FResult.FError == -1)
      for (size_t calls = 0; visitor.FResult.FEnds.empty(); ++calls)
      {
        // The call count is bounded by the file size, so a reader that makes no progress fails
        // instead of looping forever.
        Require(calls <= size);
        reader.ReadNextChunk(&visitor);
      }
    Require(visitor.FResult == expected);
  }

  // In pieces, closed once everything is in.
  if (expected.FError == -1)
  {
    PMemoryStream source(new TMemoryStream());
    // A readable header implies at least 16 bytes, so this write is always whole.
    source->Write(file, 16);
    SaveFileReader reader(source.get());
    TVisitor_ visitor;
    reader.ReadHeader(&visitor);
    Require(visitor.FResult.FError == -1);
    size_t fed = 16;
    // A header-only file has nothing more to come, so it is closed at once.
    if (fed == size)
      reader.CloseFile();
    for (size_t calls = 0; visitor.FResult.FEnds.empty(); ++calls)
    {
      // Each call either yields a chunk or triggers one feed, which bounds the number of calls.
      Require(calls <= 2 * size + 2);
      const size_t before = visitor.FResult.FChunks.size();
      reader.ReadNextChunk(&visitor);
      // More bytes are fed only when a call produced no chunk, so the reader first gets the chance
      // to finish what it already holds.
      if (visitor.FResult.FChunks.size() == before && fed < size)
      {
        const size_t n = piece < size - fed ? piece : size - fed;
        // Appends at the end, then restores the reader's position so it resumes where it stopped.
        const TStreamPos keep = source->Position();
        source->Seek(source->Size());
        source->Write(file + fed, n);
        source->Seek(keep);
        fed += n;
        if (fed == size)
          reader.CloseFile();
      }
    }
    Require(visitor.FResult == expected);
  }
  return 0;
}
