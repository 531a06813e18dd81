// Compressed buffers from outside (a size word and zlib data) decoded by the tolerant
// family. A success must mean exactly the size word's bytes were produced, and must
// agree between the buffer and the stream forms; no failure may write past the
// destination or allocate what the data could not hold.
#include <cstdint>
#include <cstring>
#include <vector>

#include "KovCore/Headers/CompressedMemoryStream.h"
#include "KovCore/Headers/Streams.h"
#include "fuzz/FuzzRequire.h"
#include "fuzz/FuzzStartup.h"

using Kovan::Fuzzing::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* parData, size_t parSize)
{
  using namespace Kovan;
  const uint32_t declared = GetCompressedUnpackedSize(parData, parSize);

  // A bounded destination: the size word may promise anything.
  std::vector<uint8_t> buffer(1 << 16);
  const TDecompressResult::Type bufferResult = DecompressMemory_TolerantOnData(parData, parSize, buffer.data(), buffer.size());
  Require(bufferResult != TDecompressResult::Success || declared <= buffer.size());

  PMemoryStream stream(new TMemoryStream());
  const TDecompressResult::Type streamResult = DecompressMemory_TolerantOnData(parData, parSize, stream.get());
  if (streamResult == TDecompressResult::Success)
  {
    Require(stream->Size() == declared);
    if (bufferResult == TDecompressResult::Success)
      Require(declared == 0 || std::memcmp(stream->Pointer(), buffer.data(), declared) == 0);
  }
  if (bufferResult == TDecompressResult::Success)
    Require(streamResult == TDecompressResult::Success);

  // Two blocks through one progressive decompressor: the second continues the first.
  TProgressiveDecompression_ZLIB zlib;
  const size_t half = parSize / 2;
  (void)DecompressMemory_TolerantOnData(parData, half, buffer.data(), buffer.size(), &zlib);
  (void)DecompressMemory_TolerantOnData(parData + half, parSize - half, buffer.data(), buffer.size(), &zlib);
  return 0;
}
