/*
 * Tests SaveFileWritter and SaveFileReader on byte-exact small files, refusals of calls made out
 * of order, reopening, writing after bytes already on a stream, the checksum arithmetic, header
 * errors and reading a growing stream. In the writer's files a 16-byte header comes first, then
 * chunks made of a 16-byte chunk header and their data. EndFile fills in the total size at offset
 * 8 and the checksum at offset 12. Readers report to a visitor that records every callback, and
 * ReadWhole_ reads a closed in-memory source to its end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "KovCore/Headers/Streams.h"
#include "KovNetworkBase/Headers/SaveFormat.h"
#include "TestSupport/ChildProcess.h"
#include "TestSupport/CoreTestEnvironment.h"
#include "TestSupport/GoldenBytes.h"

using namespace Kovan;

namespace
{
  [[maybe_unused]] ::testing::Environment* const gEnv = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Strings);

  // Chunk type built from four characters, used by most chunks below.
  const uint32_t RPLY = MakeChunkType("rply");

  // Copies the writer's current view into a string, so it can also be taken before EndFile.
  std::string Bytes_(const SaveFileWritter& parWriter)
  {
    PMemoryView view = parWriter.GetFileData();
    return std::string(reinterpret_cast<const char*>(view->Pointer()), view->Size());
  }

  std::string Hex_(std::initializer_list<unsigned> parBytes)
  {
    std::string out;
    for (unsigned b : parBytes)
      out.push_back(static_cast<char>(b));
    return out;
  }

  // Records each kind of callback in its own list and in order, so tests can check both what was
  // reported and what was not.
  struct TRecordingVisitor_ : ISaveFileReaderVisitor
  {
    void ErrorReadingHeader(SaveFileReadError::Type parReason) override { FErrors.push_back(parReason); }
    void HeaderRead(uint32_t parVersion, uint32_t parFileSize) override { FHeaders.emplace_back(parVersion, parFileSize); }
    void ChunkDataRead(uint32_t parType, uint32_t parStream, void* data, size_t size) override
    {
      FChunks.emplace_back(parType, parStream, std::string(static_cast<const char*>(data), size));
    }
    void EndFileReached(bool parValid) override { FEnds.push_back(parValid); }

    std::vector<SaveFileReadError::Type> FErrors;
    std::vector<std::pair<uint32_t, uint32_t>> FHeaders;
    std::vector<std::tuple<uint32_t, uint32_t, std::string>> FChunks;
    std::vector<bool> FEnds;
  };

  // A closed source holding the bytes, read to its end.
  TRecordingVisitor_ ReadWhole_(const std::string& parFile)
  {
    // A fresh memory stream holds the bytes; CloseFile marks the source complete, so the reader
    // reports an end instead of waiting for more.
    PMemoryStream source(new TMemoryStream());
    source->Write(parFile.data(), parFile.size());
    SaveFileReader reader(source.get());
    reader.CloseFile();
    TRecordingVisitor_ visitor;
    reader.ReadHeader(&visitor);
    // Chunks are read only after a clean header, stopping at the first end or after 1000 calls.
    if (visitor.FErrors.empty())
      for (int i = 0; i < 1000 && visitor.FEnds.empty(); ++i)
        reader.ReadNextChunk(&visitor);
    return visitor;
  }
}

TEST(SaveFormatTest, WritesTheFormatsExamplesByteForByte)
{
  SaveFileWritter empty;
  ASSERT_TRUE(empty.WriteHeader());
  ASSERT_TRUE(empty.EndFile());
  EXPECT_TRUE(Testing::BytesMatchGolden("ksav-empty", Bytes_(empty),
                                        Hex_({0x4B, 0x53, 0x41, 0x56, 0, 0, 0, 3, 0, 0, 0, 0x10, 0, 0, 0, 0})));

  SaveFileWritter one;
  ASSERT_TRUE(one.WriteHeader());
  ASSERT_TRUE(one.WriteChunkData(RPLY, 0, "abc", 3));
  ASSERT_TRUE(one.EndFile());
  // Closed() turns true once EndFile has succeeded.
  EXPECT_TRUE(one.Closed());
  EXPECT_TRUE(Testing::BytesMatchGolden("ksav-one-chunk", Bytes_(one),
                                        Hex_({0x4B, 0x53, 0x41, 0x56, 0, 0, 0, 3, 0, 0, 0, 0x23, 0xF0, 0x02, 0x74, 0x21, 0x72, 0x70,
                                              0x6C, 0x79, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0x61, 0x62, 0x63})));
  // 16-byte header + 16-byte chunk header + 3 data bytes = 35.
  EXPECT_EQ(one.GetFileSize(), 35u);
  // The end leaves the position after the checksum field, not at the end.
  EXPECT_EQ(one.Stream()->Position(), 16u);
}

TEST(SaveFormatTest, RefusesCallsOutOfOrderAndWritesNothing)
{
  SaveFileWritter writer;
  // Before the header every write is refused with InvalidOperation and nothing is written.
  EXPECT_FALSE(writer.WriteChunkData(RPLY, 0, "x", 1));
  EXPECT_EQ(writer.LastError(), SaveFileStatus::InvalidOperation);
  EXPECT_FALSE(writer.EndFile());
  // Reopening needs an ended file, so it fails both here and right after the header.
  EXPECT_FALSE(writer.ReopenFile());
  EXPECT_EQ(writer.GetFileSize(), 0u);

  ASSERT_TRUE(writer.WriteHeader());
  EXPECT_FALSE(writer.WriteHeader());
  EXPECT_FALSE(writer.ReopenFile());
  // The header alone is 16 bytes.
  EXPECT_EQ(writer.GetFileSize(), 16u);

  // 2^32 bytes do not fit the size field; nothing is read from the pointer.
  char one = 'x';
  EXPECT_FALSE(writer.WriteChunkData(RPLY, 0, &one, uint64_t(1) << 32));
  EXPECT_EQ(writer.LastError(), SaveFileStatus::DataTooBig);
  EXPECT_EQ(writer.GetFileSize(), 16u);
  // A later success leaves the last refusal's reason.
  EXPECT_TRUE(writer.WriteChunkData(RPLY, 7, nullptr, 0));
  EXPECT_EQ(writer.LastError(), SaveFileStatus::DataTooBig);
  // An empty chunk adds only its 16-byte chunk header: 16 + 16 = 32.
  EXPECT_EQ(writer.GetFileSize(), 32u);

  // A view taken before the end shows zeros in total size and checksum.
  const std::string open = Bytes_(writer);
  EXPECT_EQ(open.substr(8, 8), std::string(8, '\0'));

  ASSERT_TRUE(writer.EndFile());
  // After the end, a second end and further chunks are refused until ReopenFile.
  EXPECT_FALSE(writer.EndFile());
  EXPECT_FALSE(writer.WriteChunkData(RPLY, 0, "x", 1));

  TRecordingVisitor_ read = ReadWhole_(Bytes_(writer));
  ASSERT_EQ(read.FChunks.size(), 1u);
  // Stream number 7 and the empty data come back unchanged, and the checksum over this one chunk
  // is valid.
  EXPECT_EQ(read.FChunks[0], std::make_tuple(RPLY, 7u, std::string()));
  EXPECT_EQ(read.FEnds, std::vector<bool>{true});
}

TEST(SaveFormatTest, ReopenedFileEndsOverAllChunks)
{
  SaveFileWritter writer;
  writer.WriteHeader();
  writer.WriteChunkData(RPLY, 0, "abc", 3);
  writer.EndFile();
  // ReopenFile after EndFile lets chunks be appended again.
  ASSERT_TRUE(writer.ReopenFile());
  ASSERT_TRUE(writer.WriteChunkData(MakeChunkType("star"), 1, "defg", 4));
  ASSERT_TRUE(writer.EndFile());

  SaveFileWritter reference;
  reference.WriteHeader();
  reference.WriteChunkData(RPLY, 0, "abc", 3);
  reference.WriteChunkData(MakeChunkType("star"), 1, "defg", 4);
  reference.EndFile();
  // The second EndFile recomputes size and checksum over every chunk, so the result matches a file
  // written in one go.
  EXPECT_TRUE(Testing::BytesMatchGolden("ksav-reopened", Bytes_(writer), Bytes_(reference)));
  // 16 + (16 + 3) + (16 + 4) = 55.
  EXPECT_EQ(Bytes_(writer).substr(8, 4), Hex_({0, 0, 0, 55}));
}

TEST(SaveFormatTest, WriterOnCallersStreamAfterExistingBytes)
{
  PMemoryStream stream(new TMemoryStream());
  stream->Write("prefix", 6);
  // The writer appends to the caller's stream at its current position, after the six prefix bytes.
  SaveFileWritter writer(*stream);
  writer.WriteHeader();
  writer.WriteChunkData(RPLY, 0, "abc", 3);
  writer.EndFile();
  const std::string all(reinterpret_cast<const char*>(stream->Pointer()), stream->Size());
  // 6 prefix bytes + the 35-byte one-chunk file = 41.
  ASSERT_EQ(all.size(), 41u);
  EXPECT_EQ(all.substr(0, 10), "prefixKSAV");
  // The total size counts the bytes before the header; the checksum starts after it.
  EXPECT_EQ(all.substr(14, 4), Hex_({0, 0, 0, 41}));
  // These are the same four bytes as at offset 12 of the one-chunk file above, since the chunk
  // bytes are identical.
  EXPECT_EQ(all.substr(18, 4), Hex_({0xF0, 0x02, 0x74, 0x21}));
}

TEST(SaveFormatTest, ChecksumIsAdlerFromZero)
{
  // Both sums start at 0, so empty input gives 0.
  EXPECT_EQ(SaveFileChecksum(nullptr, 0), 0u);
  // One byte of value 1: a = 1 and b = 1, giving (1 << 16) | 1.
  EXPECT_EQ(SaveFileChecksum("\x01", 1), 0x00010001u);
  // Past the sums' modulus the values wrap as the definition says.
  std::string big(70000, '\xFF');
  // Reference computation: a sums the bytes and b sums the running a, each modulo 65521; 70000 ×
  // 255 passes that modulus many times.
  uint64_t a = 0, b = 0;
  for (unsigned char c : big)
  {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  // b fills the upper 16 bits and a the lower.
  EXPECT_EQ(SaveFileChecksum(big.data(), big.size()), uint32_t(b << 16 | a));
}

TEST(SaveFormatTest, ReaderHeaderErrors)
{
  const std::string good = Hex_({0x4B, 0x53, 0x41, 0x56, 0, 0, 0, 3, 0, 0, 0, 0x10, 0, 0, 0, 0});
  // Magic and version, 8 bytes, are both read before either is checked. A wrong magic gives
  // WrongFileFormat, version 2 gives UnreableVersion, and any shorter input, or a valid start
  // under 16 bytes, gives NotEnoughData.
  struct Case
  {
    std::string bytes;
    SaveFileReadError::Type error;
  } cases[] = {
    {"", SaveFileReadError::NotEnoughData},
    {"KSA", SaveFileReadError::NotEnoughData},
    {"XXXXXXX", SaveFileReadError::NotEnoughData},  // both words are read before the magic is tested
    {std::string("XSAV\0\0\0\3", 8), SaveFileReadError::WrongFileFormat},
    {std::string("KSAV\0\0\0\2", 8), SaveFileReadError::UnreableVersion},
    {std::string("KSAV\0\0\0\3", 8), SaveFileReadError::NotEnoughData},
    {good.substr(0, 15), SaveFileReadError::NotEnoughData},
  };
  for (const Case& c : cases)
  {
    PMemoryStream source(new TMemoryStream());
    source->Write(c.bytes.data(), c.bytes.size());
    SaveFileReader reader(source.get());
    TRecordingVisitor_ visitor;
    reader.ReadHeader(&visitor);
    // Each case must yield exactly one error and no header; the size is printed to tell the cases
    // apart.
    EXPECT_EQ(visitor.FErrors, std::vector<SaveFileReadError::Type>{c.error}) << c.bytes.size();
    EXPECT_TRUE(visitor.FHeaders.empty());
  }
  PMemoryStream source(new TMemoryStream());
  source->Write("KSAV\0\0\0\2", 8);
  SaveFileReader reader(source.get());
  TRecordingVisitor_ visitor;
  reader.ReadHeader(&visitor);
  // A refused version is still kept and can be queried.
  EXPECT_EQ(reader.HeaderVersion(), 2u);

  TRecordingVisitor_ whole = ReadWhole_(good);
  // The header reports version 3 and size 16, and the end that follows is valid.
  EXPECT_EQ(whole.FHeaders, (std::vector<std::pair<uint32_t, uint32_t>>{{3, 16}}));
  EXPECT_EQ(whole.FEnds, std::vector<bool>{true});
}

TEST(SaveFormatTest, ChecksumVerdictCoversChunksOnly)
{
  SaveFileWritter writer;
  writer.WriteHeader();
  writer.WriteChunkData(RPLY, 0, "hello", 5);
  writer.WriteChunkData(MakeChunkType("pact"), 2, "world!", 6);
  writer.EndFile();
  const std::string file = Bytes_(writer);

  TRecordingVisitor_ intact = ReadWhole_(file);
  ASSERT_EQ(intact.FChunks.size(), 2u);
  EXPECT_EQ(intact.FChunks[1], std::make_tuple(MakeChunkType("pact"), 2u, std::string("world!")));
  EXPECT_EQ(intact.FEnds, std::vector<bool>{true});

  std::string dataAltered = file;
  // Offset 34 lies inside "hello", whose bytes run from 32 to 36, so the checksum fails.
  dataAltered[34] ^= 1;
  EXPECT_EQ(ReadWhole_(dataAltered).FEnds, std::vector<bool>{false});

  std::string sizeAltered = file;
  // Offset 11 is in the header's total-size field; the changed value alters neither the verdict
  // nor the chunks delivered.
  sizeAltered[11] ^= 0x40;
  TRecordingVisitor_ sized = ReadWhole_(sizeAltered);
  EXPECT_EQ(sized.FEnds, std::vector<bool>{true});
  EXPECT_EQ(sized.FChunks.size(), 2u);

  // A chunk whose size runs past the end is never delivered: the end comes with
  // the verdict over the bytes there are.
  std::string truncated = file.substr(0, file.size() - 1);
  // The file is 16 + (16 + 5) + (16 + 6) = 59 bytes, so dropping the last byte cuts the second
  // chunk short.
  TRecordingVisitor_ cut = ReadWhole_(truncated);
  EXPECT_EQ(cut.FChunks.size(), 1u);
  EXPECT_EQ(cut.FEnds, std::vector<bool>{false});
}

TEST(SaveFormatTest, ReaderFedInPiecesDeliversEachChunkOnceWhenComplete)
{
  SaveFileWritter writer;
  writer.WriteHeader();
  // Four chunks of 11, 0, 300 and 3 bytes, each with its own type and stream number.
  const std::vector<std::string> datas = {"{\"game\":{}}", "", std::string(300, 'q'), "end"};
  for (size_t i = 0; i < datas.size(); ++i)
    writer.WriteChunkData(RPLY + uint32_t(i), uint32_t(i), datas[i].data(), datas[i].size());
  writer.EndFile();
  const std::string file = Bytes_(writer);

  // Pieces of one byte, of less than a chunk header, of exactly one, and of more.
  for (size_t piece : {1u, 7u, 16u, 100u})
  {
    PMemoryStream source(new TMemoryStream());
    // Only the 16-byte header is in the source at first, so every chunk has to arrive through
    // feeding.
    source->Write(file.data(), 16);
    SaveFileReader reader(source.get());
    TRecordingVisitor_ visitor;
    reader.ReadHeader(&visitor);
    ASSERT_TRUE(visitor.FErrors.empty());
    size_t fed = 16;
    size_t expectedEnd = 0;
    while (visitor.FEnds.empty())
    {
      const size_t before = visitor.FChunks.size();
      // Position 7 is set before each read to show whether a read that delivers nothing puts the
      // position back.
      source->Seek(7);
      reader.ReadNextChunk(&visitor);
      // Without a chunk the caller's position is given back, so the next call tries again.
      if (visitor.FChunks.size() == before)
      {
        EXPECT_EQ(source->Position(), 7u);
      }
      // A chunk comes only once all its bytes are there.
      size_t complete = 0;
      // Counts chunks whose 16-byte chunk header and data all lie within the bytes fed so far.
      for (size_t at = 16; at + 16 <= fed;)
      {
        // Reads bytes 10 and 11 of the chunk header as a big-endian 16-bit size, enough for chunks
        // of up to 300 bytes.
        const size_t size = static_cast<uint8_t>(file[at + 11]) | static_cast<uint8_t>(file[at + 10]) << 8;
        if (at + 16 + size > fed)
          break;
        ++complete;
        at += 16 + size;
      }
      // Chunks never arrive before all their bytes do.
      EXPECT_LE(visitor.FChunks.size(), complete);
      // Bytes are fed only after a read delivered nothing. They are appended at the end and the
      // reader's position is restored, so the stream grows as it does in live use.
      if (visitor.FChunks.size() == before && fed < file.size())
      {
        const size_t n = std::min(piece, file.size() - fed);
        const TStreamPos keep = source->Position();
        source->Seek(source->Size());
        source->Write(file.data() + fed, n);
        source->Seek(keep);
        fed += n;
      }
      // The reader is closed once every byte has been fed; until then no end may have been
      // reported.
      if (fed == file.size() && !reader.IsFileClosed())
      {
        EXPECT_TRUE(visitor.FEnds.empty());
        reader.CloseFile();
      }
      // Stops a reader that never reports an end.
      ASSERT_LT(++expectedEnd, 10000u);
    }
    ASSERT_EQ(visitor.FChunks.size(), datas.size()) << piece;
    for (size_t i = 0; i < datas.size(); ++i)
      EXPECT_EQ(visitor.FChunks[i], std::make_tuple(RPLY + uint32_t(i), uint32_t(i), datas[i]));
    EXPECT_EQ(visitor.FEnds, std::vector<bool>{true});
    // Going on after the end reports the end again.
    reader.ReadNextChunk(&visitor);
    // Reading after the end reports it a second time.
    EXPECT_EQ(visitor.FEnds.size(), 2u);
  }
}

TEST(SaveFormatTest, CloseOnEmptySourceLeavesReaderOpenAndSelfChecksEnd)
{
  PMemoryStream empty(new TMemoryStream());
  SaveFileReader reader(empty.get());
  // CloseFile on an empty source leaves the reader open; once four bytes arrive, the same call
  // closes it.
  reader.CloseFile();
  EXPECT_FALSE(reader.IsFileClosed());
  empty->Write("KSAV", 4);
  reader.CloseFile();
  EXPECT_TRUE(reader.IsFileClosed());

  SaveFileWritter writer;
  writer.WriteHeader();
  for (int i = 0; i < 5; ++i)
    writer.WriteChunkData(RPLY, 0, "0123456789", 10);
  writer.EndFile();
  PMemoryView view = writer.GetFileData();
  // Both read checks get the whole 146-byte file: 16 + 5 × (16 + 10).
  DoTestReadFormatFullData(view);
  DoTestReadFormatStreaming(view);
  // The length argument limits the view to 20 bytes.
  PMemoryView part = writer.GetFileData(20);
  EXPECT_EQ(part->Size(), 20u);
}

TEST(SaveFormatTest, IndependentPythonReaderAgrees)
{
  SaveFileWritter writer;
  writer.WriteHeader();
  writer.WriteChunkData(RPLY, 0, "abc", 3);
  writer.WriteChunkData(MakeChunkType("star"), 0, std::string(8, '\0').data(), 8);
  writer.EndFile();
  // The file is written under the test framework's temporary directory for the script to read.
  const std::string path = ::testing::TempDir() + "ksav-python-check.bin";
  {
    FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    const std::string bytes = Bytes_(writer);
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
  }
  // Runs the Python reader on the file and takes its first output line as the summary.
  Testing::TChildProcess reader({"python3", std::string(KOV_SOURCE_DIR) + "/tools/peers/ksav.py", path});
  const std::string summary = reader.ReadLine();
  // A non-zero exit, or no exit within 20 seconds, fails the test with the summary shown.
  EXPECT_EQ(reader.WaitExit(std::chrono::seconds(20)), 0) << summary;
  // 16 + (16 + 3) + (16 + 8) = 59.
  EXPECT_NE(summary.find("\"total_size\": 59"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"checksum_valid\": true"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"chunks\": 2"), std::string::npos) << summary;
  std::remove(path.c_str());
}
