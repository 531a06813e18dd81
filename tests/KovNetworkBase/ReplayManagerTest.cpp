#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "KovNetworkBase/Headers/ReplayManager.h"
#include "KovNetworkBase/Headers/SaveFormat.h"
#include "TestSupport/CoreTestEnvironment.h"

using namespace Kovan;

namespace
{
  [[maybe_unused]] auto* gCore = Kovan::Testing::AddCoreTestEnvironment(Kovan::Testing::ECoreTestLevel::Full);

  // What a reader told its visitor, as short texts.
  struct TRecorder : ISaveFileReaderVisitor
  {
    void ErrorReadingHeader(SaveFileReadError::Type parReason) override { Events.push_back("error:" + std::to_string(int(parReason))); }
    void HeaderRead(uint32_t, uint32_t) override { Events.push_back("header"); }
    void ChunkDataRead(uint32_t, uint32_t, void* parData, size_t parSize) override
    {
      Events.push_back("chunk:" + std::string(static_cast<const char*>(parData), parSize));
    }
    void EndFileReached(bool parValid) override { Events.push_back(parValid ? "end:ok" : "end:bad"); }
    std::vector<std::string> Events;
  };

  // A whole "KSAV" file with one chunk per text.
  std::string File(const std::vector<std::string>& parChunks)
  {
    SaveFileWritter writer;
    writer.WriteHeader();
    for (const std::string& chunk : parChunks)
      writer.WriteChunkData(MakeChunkType("rply"), 0, chunk.data(), chunk.size());
    writer.EndFile();
    return std::string(reinterpret_cast<const char*>(writer.Stream()->Pointer()), writer.GetFileSize());
  }

  // Reads what the reader can deliver now: the header first, then chunks until
  // a call delivers nothing new (or the end was reported).
  void ReadAvailable(SaveFileReader& parReader, TRecorder& parRecorder, bool& ioHeaderRead)
  {
    if (!ioHeaderRead)
    {
      TRecorder probe;
      parReader.ReadHeader(&probe);
      if (probe.Events != std::vector<std::string>{"header"})
        return;
      parRecorder.Events.push_back("header");
      ioHeaderRead = true;
    }
    for (int i = 0; i < 100; ++i)
    {
      const size_t before = parRecorder.Events.size();
      parReader.ReadNextChunk(&parRecorder);
      if (parRecorder.Events.size() == before || parRecorder.Events.back().rfind("end:", 0) == 0)
        return;
    }
  }

  struct TReading
  {
    std::unique_ptr<SaveFileReader> Reader;
    TRecorder Recorder;
    bool HeaderRead = false;
    std::vector<std::string>& Read()
    {
      ReadAvailable(*Reader, Recorder, HeaderRead);
      return Recorder.Events;
    }
  };

  using Texts = std::vector<std::string>;

  class ReplayManagerTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      TReplayManager::CreateSingleton();
      ASSERT_NE(TReplayManager::Instance(), nullptr);
    }
    void TearDown() override { TReplayManager::DestroySingleton(); }
    static TReplayManager& Manager() { return *TReplayManager::Instance(); }
    static void Add(const std::string& parBytes) { Manager().AddReplayData(parBytes.data(), parBytes.size()); }
    static TReading Reader()
    {
      TReading reading;
      reading.Reader.reset(Manager().GetReplayReader());
      return reading;
    }
  };
}

TEST_F(ReplayManagerTest, ReadersFollowAGrowingReplayAndStartClosedOnceItIs)
{
  const std::string file = File({"abc", "defgh"});
  const size_t firstChunkEnd = SAVE_FILE_HEADER_SIZE + SAVE_FILE_CHUNK_HEADER_SIZE + 3;
  TReading live = Reader();
  EXPECT_FALSE(live.Reader->IsFileClosed());

  Add(file.substr(0, firstChunkEnd + 10));  // the second chunk only in part
  EXPECT_EQ(live.Read(), (Texts{"header", "chunk:abc"}));
  Add(std::string());  // nothing changes
  EXPECT_EQ(Manager().GetReplayData()->Size(), firstChunkEnd + 10);
  Add(file.substr(firstChunkEnd + 10));
  EXPECT_EQ(live.Read(), (Texts{"header", "chunk:abc", "chunk:defgh"}));

  Manager().CloseReplay();
  EXPECT_FALSE(live.Reader->IsFileClosed());  // existing readers are their owners' to close
  TReading late = Reader();
  EXPECT_TRUE(late.Reader->IsFileClosed());
  EXPECT_EQ(late.Read(), (Texts{"header", "chunk:abc", "chunk:defgh", "end:ok"}));
  live.Reader->CloseFile();
  EXPECT_EQ(live.Read().back(), "end:ok");
}

// A new replay never resets the bytes under a reader of the previous one.
TEST_F(ReplayManagerTest, NewReplayGivesLiveReadersACleanEnd)
{
  const std::string first = File({"a1", "a2"});
  Add(first.substr(0, SAVE_FILE_HEADER_SIZE + SAVE_FILE_CHUNK_HEADER_SIZE + 2));
  TReading old = Reader();
  EXPECT_EQ(old.Read(), (Texts{"header", "chunk:a1"}));
  Add(first.substr(SAVE_FILE_HEADER_SIZE + SAVE_FILE_CHUNK_HEADER_SIZE + 2));

  Manager().OpenNewReplay();
  EXPECT_FALSE(Manager().IsReplayClosed());
  EXPECT_EQ(Manager().GetReplayData()->Size(), 0u);
  const std::string second = File({"b1"});
  Add(second);
  EXPECT_EQ(Manager().GetReplayData()->Size(), second.size());

  // The old reader reads its replay to the end; a new one sees only the new bytes.
  EXPECT_TRUE(old.Reader->IsFileClosed());
  EXPECT_EQ(old.Read(), (Texts{"header", "chunk:a1", "chunk:a2", "end:ok"}));
  TReading fresh = Reader();
  EXPECT_EQ(fresh.Read(), (Texts{"header", "chunk:b1"}));

  // A reader cut off in the middle of a chunk ends too, with a failed checksum.
  Manager().OpenNewReplay();
  Add(first.substr(0, first.size() - 1));
  TReading cut = Reader();
  EXPECT_EQ(cut.Read(), (Texts{"header", "chunk:a1"}));
  Manager().OpenNewReplay();
  EXPECT_EQ(cut.Read(), (Texts{"header", "chunk:a1", "end:bad"}));

  // A reader waiting on an empty replay is given the next one.
  Manager().OpenNewReplay();
  TReading waiting = Reader();
  Manager().OpenNewReplay();
  Add(second);
  EXPECT_EQ(waiting.Read(), (Texts{"header", "chunk:b1"}));
}

TEST(ReplayManagerLifecycle, SingletonAndReadersOutlivingTheManager)
{
  TReplayManager::DestroySingleton();  // none: nothing happens
  EXPECT_EQ(TReplayManager::Instance(), nullptr);
  TReplayManager::CreateSingleton();
  const std::string file = File({"kept"});
  TReplayManager::Instance()->AddReplayData(file.data(), file.size());
  TReplayManager::Instance()->CloseReplay();
  TReading reading;
  reading.Reader.reset(TReplayManager::Instance()->GetReplayReader());
  TReplayManager::DestroySingleton();
  EXPECT_EQ(TReplayManager::Instance(), nullptr);
  EXPECT_EQ(reading.Read(), (Texts{"header", "chunk:kept", "end:ok"}));
  reading.Reader.reset();

  TReplayManager::CreateSingleton();
  EXPECT_EQ(TReplayManager::Instance()->GetReplayData()->Size(), 0u);
  EXPECT_FALSE(TReplayManager::Instance()->IsReplayClosed());
  TReplayManager::DestroySingleton();
}
