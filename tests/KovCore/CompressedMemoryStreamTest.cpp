/*
 * Tests the compressed memory format: a four-byte size word holding the unpacked length, followed
 * by a zlib stream that is flushed but never finished. Buffer, stream and raw-storage forms
 * compress and decompress this format. The tolerant family reports a TDecompressResult on bad
 * data, while the assume-valid family ends the process instead. Progressive compressor and
 * decompressor objects carry zlib state from one block to the next, so their blocks must be
 * decoded in the order they were made, and ResetState starts a new stream.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>
#include <zlib.h>

#include "KovCore/Headers/CompressedMemoryStream.h"
#include "KovCore/Headers/Streams.h"
#include "TestSupport/CoreStartupEnvironment.h"
#include "TestSupport/RandomBytes.h"

using namespace Kovan;

namespace
{
  ::testing::Environment* const sCore = Testing::AddCoreStartupEnvironment();

  // Repeats a 44-character phrase to the requested length. This gives input that zlib shrinks
  // well, unlike the random buffers.
  std::vector<uint8_t> Text_(size_t parSize)
  {
    std::vector<uint8_t> bytes(parSize);
    for (size_t i = 0; i < parSize; ++i)
      bytes[i] = static_cast<uint8_t>("the quick brown fox jumps over the lazy dog "[i % 44]);
    return bytes;
  }

  std::vector<uint8_t> Compress_(const std::vector<uint8_t>& parInput)
  {
    // The 1024 bytes of slack over the input leave room for the size word, the zlib header and the
    // growth of incompressible data.
    std::vector<uint8_t> out(parInput.size() + 1024);
    const long written = CompressMemory(parInput.data(), parInput.size(), out.data(), out.size());
    EXPECT_GT(written, 0);
    // A failed compression returns -1; clamping it to 0 keeps resize from turning it into a huge
    // size.
    out.resize(written > 0 ? static_cast<size_t>(written) : 0);
    return out;
  }

  // Reads the first four bytes in host byte order, so the buffer must hold at least four.
  uint32_t SizeWord_(const std::vector<uint8_t>& parBuffer)
  {
    uint32_t value = 0;
    std::memcpy(&value, parBuffer.data(), 4);
    return value;
  }
}

TEST(CompressedMemoryStreamTest, RoundTripsThroughEveryTolerantForm)
{
  for (size_t size : {size_t(0), size_t(1), size_t(4000), size_t(300000)})
  {
    // Sizes above 1000 use repetitive text so that the 300000-byte case compresses; the small
    // sizes use random bytes.
    const std::vector<uint8_t> input = size > 1000 ? Text_(size) : Testing::RandomBytes(size, 7);
    const std::vector<uint8_t> packed = Compress_(input);
    ASSERT_GE(packed.size(), 4u) << size;
    EXPECT_EQ(SizeWord_(packed), size);
    EXPECT_EQ(GetCompressedUnpackedSize(packed.data(), packed.size()), size);

    // One extra byte, preset to 0xCD, catches any write past the decoded length.
    std::vector<uint8_t> out(size + 1, 0xCD);
    EXPECT_EQ(DecompressMemory_TolerantOnData(packed.data(), packed.size(), out.data(), out.size()), TDecompressResult::Success) << size;
    EXPECT_TRUE(std::equal(input.begin(), input.end(), out.begin())) << size;
    EXPECT_EQ(out[size], 0xCD) << "nothing is written past the size word's bytes";

    PMemoryStream stream(new TMemoryStream(3));
    EXPECT_EQ(DecompressMemory_TolerantOnData(packed.data(), packed.size(), stream.get()), TDecompressResult::Success);
    // The stream form sizes the stream from the size word, so it ends up exactly `size` bytes
    // long.
    ASSERT_EQ(stream->Size(), size);
    // With size 0 the stream may have no storage, so the comparison is skipped.
    EXPECT_TRUE(size == 0 || std::memcmp(stream->Pointer(), input.data(), size) == 0);

    // The assume-valid family agrees on valid data.
    PMemoryStream fresh(DecompressMemory_AssumeDataIsValid(packed.data(), packed.size()));
    ASSERT_EQ(fresh->Size(), size);
    EXPECT_TRUE(size == 0 || std::memcmp(fresh->Pointer(), input.data(), size) == 0);
  }
}

TEST(CompressedMemoryStreamTest, EmptyInputIsHeaderAndEmptyFlushBlock)
{
  const std::vector<uint8_t> packed = Compress_({});
  // Size word 0, the level-9 zlib header, then the empty stored block of the flush.
  const std::vector<uint8_t> expected = {0, 0, 0, 0, 0x78, 0xDA, 0x00, 0x00, 0x00, 0xFF, 0xFF};
  // No Adler-32 trailer follows, because the stream is flushed but never finished.
  EXPECT_EQ(packed, expected);
}

TEST(CompressedMemoryStreamTest, IsRawZlibThatStockInflateReads)
{
  const std::vector<uint8_t> input = Text_(10000);
  const std::vector<uint8_t> packed = Compress_(input);
  // Independent check of the format: zlib's own inflate, fed the bytes after the size word.
  z_stream stream{};
  ASSERT_EQ(inflateInit(&stream), Z_OK);
  std::vector<uint8_t> out(input.size());
  stream.next_in = const_cast<Bytef*>(packed.data() + 4);
  // Skips the four-byte size word; what follows is a plain zlib stream.
  stream.avail_in = static_cast<uInt>(packed.size() - 4);
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  // The result is Z_OK rather than Z_STREAM_END because the data ends on a sync flush without a
  // final block.
  EXPECT_EQ(inflate(&stream, Z_SYNC_FLUSH), Z_OK) << "never finished: no Z_STREAM_END";
  // No input left over shows that inflate consumed every byte after the size word.
  EXPECT_EQ(stream.avail_in, 0u);
  EXPECT_EQ(out, input);
  inflateEnd(&stream);
}

TEST(CompressedMemoryStreamTest, DestinationTooSmallGivesMinusOneAndNoSizeWord)
{
  const std::vector<uint8_t> input = Testing::RandomBytes(2000, 3);
  std::vector<uint8_t> out(100, 0xAB);
  EXPECT_EQ(CompressMemory(input.data(), input.size(), out.data(), out.size()), -1);
  // The first four destination bytes keep their fill, so a failed call writes no size word.
  EXPECT_EQ(out[0], 0xAB);
  EXPECT_EQ(out[3], 0xAB);
  // Room for fewer than four bytes cannot even hold the size word.
  EXPECT_EQ(CompressMemory(input.data(), input.size(), out.data(), 3), -1);
}

TEST(CompressedMemoryStreamTest, DamagedOrShortDataIsAFailureNeverAShortSuccess)
{
  const std::vector<uint8_t> input = Text_(5000);
  const std::vector<uint8_t> packed = Compress_(input);
  std::vector<uint8_t> out(input.size() + 16);

  struct TCase
  {
    const char* Name;
    std::vector<uint8_t> Data;
    size_t Room;
    TDecompressResult::Type Expected;
    bool StreamFails = true; // a stream form grows to the size word, whatever the room
  };
  std::vector<uint8_t> badHeader = packed;
  // Flipping both zlib header bytes makes the header check fail.
  badHeader[4] ^= 0xFF;
  badHeader[5] ^= 0xFF;
  std::vector<uint8_t> truncated(packed.begin(), packed.begin() + packed.size() / 2);
  std::vector<uint8_t> sizeTooLarge = packed;
  // Per the case names, adding or subtracting 1 on the first byte moves the size word by one, so
  // the data disagrees with it either way.
  sizeTooLarge[0] += 1;
  std::vector<uint8_t> sizeTooSmall = packed;
  sizeTooSmall[0] -= 1;
  std::vector<uint8_t> absurdSize = {0xFF, 0xFF, 0xFF, 0x7F, 0x78, 0xDA};
  const TCase cases[] = {
    {"damaged zlib header", badHeader, out.size(), TDecompressResult::InputDataCorrupted},
    {"cut in the middle", truncated, out.size(), TDecompressResult::InputDataCorrupted},
    {"size word says one more", sizeTooLarge, out.size(), TDecompressResult::InputDataCorrupted},
    {"size word says one less", sizeTooSmall, out.size(), TDecompressResult::InputDataCorrupted},
    {"size word alone", {0x10, 0, 0, 0}, out.size(), TDecompressResult::NotEnoughOutputSpace},
    {"no size word", {0x10, 0}, out.size(), TDecompressResult::InputDataCorrupted},
    {"size no data could hold", absurdSize, out.size(), TDecompressResult::InputDataCorrupted},
    {"destination smaller than the size word", packed, input.size() - 1, TDecompressResult::NotEnoughOutputSpace, false},
  };
  // Each case runs the buffer form with its own room, then the stream form, which takes no room.
  for (const TCase& c : cases)
  {
    EXPECT_EQ(DecompressMemory_TolerantOnData(c.Data.data(), c.Data.size(), out.data(), c.Room), c.Expected) << c.Name;
    // An implausible size word is refused before the stream is grown to it.
    PMemoryStream stream(new TMemoryStream());
    // The last case fails only in the buffer form, because the stream form grows to the size word
    // and succeeds.
    EXPECT_EQ(DecompressMemory_TolerantOnData(c.Data.data(), c.Data.size(), stream.get()) != TDecompressResult::Success, c.StreamFails) << c.Name;
    // The bound shows that no case, the absurd size word included, grew the stream past what the
    // real data needs.
    EXPECT_LE(stream->Size(), input.size() + 16) << c.Name;
  }
  // The thread's stream is reset by the next call: a good buffer still decodes.
  EXPECT_EQ(DecompressMemory_TolerantOnData(packed.data(), packed.size(), out.data(), out.size()), TDecompressResult::Success);
}

TEST(CompressedMemoryStreamTest, ProgressiveBlocksDecodeInOrderOnly)
{
  const std::vector<uint8_t> first = Text_(3000);
  std::vector<uint8_t> second = Text_(2500);
  // Changing one byte keeps the second buffer from being a plain repeat of the first buffer's
  // start.
  second[7] = 'X';
  TProgressiveCompression_ZLIB compressor;
  std::vector<uint8_t> block1(4096), block2(4096);
  const long size1 = CompressMemory(first.data(), first.size(), block1.data(), block1.size(), &compressor);
  // Passing the same compressor continues one zlib stream across both calls.
  const long size2 = CompressMemory(second.data(), second.size(), block2.data(), block2.size(), &compressor);
  ASSERT_GT(size1, 0);
  ASSERT_GT(size2, 0);
  block1.resize(size1);
  block2.resize(size2);
  // Each progressive block still carries its own size word.
  EXPECT_EQ(SizeWord_(block2), second.size());
  // The second block continues the stream: it refers back to the first block's text.
  EXPECT_LT(block2.size(), block1.size());

  TProgressiveDecompression_ZLIB decompressor;
  std::vector<uint8_t> out1(first.size()), out2(second.size());
  // The decompressor must see block1 first to read the zlib header and to build the history that
  // block2 refers to.
  ASSERT_EQ(DecompressMemory_TolerantOnData(block1.data(), block1.size(), out1.data(), out1.size(), &decompressor), TDecompressResult::Success);
  ASSERT_EQ(DecompressMemory_TolerantOnData(block2.data(), block2.size(), out2.data(), out2.size(), &decompressor), TDecompressResult::Success);
  EXPECT_EQ(out1, first);
  EXPECT_EQ(out2, second);

  // Without the first block, the second cannot be decoded.
  TProgressiveDecompression_ZLIB fresh;
  // A fresh decompressor has neither the header nor the history that block2 needs.
  EXPECT_NE(DecompressMemory_TolerantOnData(block2.data(), block2.size(), out2.data(), out2.size(), &fresh), TDecompressResult::Success);
}

TEST(CompressedMemoryStreamTest, RawBlocksCarryNoSizeWord)
{
  const std::vector<uint8_t> a = Text_(1000), b = Text_(700);
  TProgressiveCompression_ZLIB compressor;
  std::vector<uint8_t> blockA(2048), blockB(2048), tiny(8);
  // CompressBlock writes only zlib output, so its result is the block's byte count with no size
  // word in front.
  const long sizeA = compressor.CompressBlock(a.data(), static_cast<long>(a.size()), blockA.data(), static_cast<long>(blockA.size()));
  const long sizeB = compressor.CompressBlock(b.data(), static_cast<long>(b.size()), blockB.data(), static_cast<long>(blockB.size()));
  ASSERT_GT(sizeA, 0);
  ASSERT_GT(sizeB, 0);
  EXPECT_EQ(blockA[0], 0x78) << "the zlib header comes first";
  // The second block continues the stream, so it does not start with a header.
  EXPECT_NE(blockB[0], 0x78);

  TProgressiveDecompression_ZLIB decompressor;
  std::vector<uint8_t> outA(a.size()), outB(b.size());
  EXPECT_EQ(decompressor.DecompressBlock_TolerantOnData(blockA.data(), sizeA, outA.data(), static_cast<long>(outA.size())), TDecompressResult::Success);
  EXPECT_EQ(decompressor.DecompressBlock_TolerantOnData(blockB.data(), sizeB, outB.data(), static_cast<long>(outB.size())), TDecompressResult::Success);
  EXPECT_EQ(outA, a);
  EXPECT_EQ(outB, b);

  // A block that does not fit its output is not a success.
  decompressor.ResetState();
  // Room for 10 bytes cannot hold the 1000 decoded bytes.
  EXPECT_EQ(decompressor.DecompressBlock_TolerantOnData(blockA.data(), sizeA, outA.data(), 10), TDecompressResult::NotEnoughOutputSpace);
  compressor.ResetState();
  // Eight bytes cannot hold the compressed 1000-byte text, so the call returns -1.
  EXPECT_EQ(compressor.CompressBlock(a.data(), static_cast<long>(a.size()), tiny.data(), static_cast<long>(tiny.size())), -1);
}

TEST(CompressedMemoryStreamTest, StreamFormsRoundTripAndGrowForIncompressibleInput)
{
  // 3 MiB of random bytes does not compress, so the packed stream must grow past the input size.
  for (size_t size : {size_t(0), size_t(5000), size_t(3u << 20)})
  {
    const std::vector<uint8_t> input = Testing::RandomBytes(size, 11);
    PMemoryStream in(new TMemoryStream());
    in->Write(input.data(), input.size());

    PMemoryStream packed(CompressMemoryStream(in.get()));
    EXPECT_EQ(GetCompressedStreamUnpackedSize(packed.get()), size);
    PMemoryStream back(DecompressMemoryStream_AssumeDataIsValid(packed.get()));
    ASSERT_EQ(back->Size(), size);
    EXPECT_TRUE(size == 0 || std::memcmp(back->Pointer(), input.data(), size) == 0) << size;

    PMemoryStream packedInto(new TMemoryStream(17));
    // Starting from a stream built with 17, the into form must still produce exactly the bytes of
    // the returning form.
    CompressMemoryStream(in.get(), packedInto.get());
    ASSERT_EQ(packedInto->Size(), packed->Size());
    EXPECT_EQ(std::memcmp(packedInto->Pointer(), packed->Pointer(), packed->Size()), 0);

    PMemoryStream backInto(new TMemoryStream(5));
    DecompressMemoryStream_AssumeDataIsValid(packedInto.get(), backInto.get());
    ASSERT_EQ(backInto->Size(), size);
    EXPECT_TRUE(size == 0 || std::memcmp(backInto->Pointer(), input.data(), size) == 0) << size;

    TRawStorageTmpl<allocator<unsigned char>> storage;
    // The raw-storage form fills FData and sets FSize to the unpacked length, and the caller frees
    // the data with the same allocator.
    DecompressMemory_AssumeDataIsValid(packed->Pointer(), packed->Size(), &storage);
    ASSERT_EQ(storage.FSize, size);
    EXPECT_TRUE(size == 0 || std::memcmp(storage.FData, input.data(), size) == 0);
    // For size 0, FData can stay null and there is nothing to free.
    if (storage.FData != nullptr)
      allocator<unsigned char>().deallocate(storage.FData, storage.FSize);
  }
}

TEST(CompressedMemoryStreamDeathTest, AssumeValidFamilyEndsTheProcessOnDamagedData)
{
  const std::vector<uint8_t> input = Text_(5000);
  std::vector<uint8_t> packed = Compress_(input);
  // Cutting the data in half removes the second half of the deflate stream.
  packed.resize(packed.size() / 2);
  std::vector<uint8_t> out(input.size());
  // An empty pattern accepts any death message, so only process termination is checked.
  EXPECT_DEATH(DecompressMemory_AssumeDataIsValid(packed.data(), packed.size(), out.data(), out.size()), "");
  // The returned stream is deleted so that the statement leaks nothing if the call returns.
  EXPECT_DEATH(delete DecompressMemory_AssumeDataIsValid(packed.data(), packed.size()), "");
}
