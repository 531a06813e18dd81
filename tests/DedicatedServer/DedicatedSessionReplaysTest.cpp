// Replay recording in process: the spectator delay rule of a recorder, a game's
// chunks as tick management writes them, the game-information JSON of a real game
// session, the replay files' names in turn and their desync copy, read back with
// the project's reader and with the independent python reader, and a write failure.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "DedicatedServer/Headers/DedicatedSessionReplays.h"
#include "DedicatedServer/Headers/DedicatedUser.h"
#include "DedicatedServer/Headers/GameInfoJSON.h"
#include "DedicatedServer/Headers/SessionRecorder.h"
#include "DedicatedServerCommon/Headers/ActionsInOneTick.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "KovNetworkBase/Headers/SaveFormat.h"
#include "TestSupport/ChildProcess.h"
#include "TestSupport/CoreTestEnvironment.h"
#include "TestSupport/LogCapture.h"
#include "TestSupport/GenericSessionFixture.h"
#include "TestSupport/TestDedicatedSession.h"
#include "TestSupport/WireBytes.h"

using namespace Kovan;
using namespace Kovan::Dedicated;

namespace
{
  [[maybe_unused]] ::testing::Environment* const gEnv = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Strings);

  using TChunk = std::tuple<std::string, uint32_t, std::string>;

  // Records what the project's reader reports. FEnd stays -1 until the end is reached, then
  // becomes 1 for a valid file and 0 otherwise. Each chunk is kept as its type's four bytes,
  // stream and data.
  struct TCollect_ : ISaveFileReaderVisitor
  {
    void ErrorReadingHeader(SaveFileReadError::Type) override { FHeaderError = true; }
    void HeaderRead(uint32_t, uint32_t parSize) override { FTotalSize = parSize; }
    void ChunkDataRead(uint32_t parType, uint32_t parStream, void* data, size_t size) override
    {
      FChunks.emplace_back(Testing::Be32Bytes(parType), parStream, std::string(static_cast<const char*>(data), size));
    }
    void EndFileReached(bool parValid) override { FEnd = parValid ? 1 : 0; }
    bool FHeaderError = false;
    uint32_t FTotalSize = 0;
    int FEnd = -1;
    std::vector<TChunk> FChunks;
  };

  std::string ReadFile_(const std::string& parPath)
  {
    std::ifstream file(parPath, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
  }

  // Loads the bytes into a memory stream and reads chunk after chunk until a header error or the
  // end. The bound of 100000 rounds ends the loop even if neither is ever reported.
  TCollect_ ReadWithProjectReader_(const std::string& parBytes)
  {
    PMemoryStream source(new TMemoryStream());
    source->Write(parBytes.data(), parBytes.size());
    SaveFileReader reader(source.get());
    reader.CloseFile();
    TCollect_ visitor;
    reader.ReadHeader(&visitor);
    for (int i = 0; i < 100000 && !visitor.FHeaderError && visitor.FEnd < 0; ++i)
      reader.ReadNextChunk(&visitor);
    return visitor;
  }

  // Two lowercase hex digits per byte, high half first, so byte 0x3A gives "3a". This is the form
  // the python reader prints.
  std::string Hex_(const std::string& parBytes)
  {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : parBytes)
    {
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
    return out;
  }

  // Copies the value's bytes in host order, so the expected chunk data below matches only on a
  // little-endian host.
  template <class T>
  std::string Le_(T parValue)
  {
    return std::string(reinterpret_cast<const char*>(&parValue), sizeof(T));
  }

  // Builds the tick packet of one sender's actions for a tick. These are the packets
  // WriteTickPacket turns into "pact" chunks.
  Network::TNetworkPacketPtr TickPacket_(uint32_t parTick, uint32_t parSender, std::initializer_list<std::string> parActions)
  {
    TActionsInOneTick actions;
    for (const std::string& action : parActions)
      actions.AddAction(action.data(), uint32_t(action.size()));
    return actions.GeneratePacketForTick(parTick, parSender);
  }

  class DedicatedSessionReplaysTest : public Testing::TGenericSessionFixture<Testing::TTestDedicatedSession>
  {
  protected:
    // The working directory meanwhile: replays are written under it.
    DedicatedSessionReplaysTest() : TGenericSessionFixture("replays", true) {}

    // The session needs its services set up before its replays are used.
    void StartSession(const std::string& parVariables)
    {
      NewSession(parVariables);
      InitSession(TDedicatedSessionServices());
    }

    // One game as tick management records it: two ticks, the first with a state
    // event, two players' actions and two departures.
    void RecordGame(TDedicatedSessionReplays& parReplays, const std::string& parTag)
    {
      FSession->StartReplayRecording(10);
      // Clearing first keeps events queued before this game out of tick 0. The state event is
      // queued before WriteTickStart so that it lands in tick 0's "star" chunk.
      parReplays.ClearPendingEvents();
      parReplays.MarkNextTickStart();
      parReplays.QueueStateChanged(3, 4, 0);
      parReplays.WriteTickStart(0);
      parReplays.WriteTickPacket(TickPacket_(0, 0, {"move " + parTag, "fire"}));
      parReplays.WriteTickPacket(TickPacket_(0, 65, {}));
      // Departures are added before WriteTickEnd so that tick 0's "endt" chunk carries them. Tick
      // 1's "endt" then carries none.
      parReplays.AddDisconnectedPlayer(0);
      parReplays.AddDisconnectedPlayer(65);
      parReplays.WriteTickEnd(0);
      parReplays.MarkNextTickStart();
      parReplays.WriteTickStart(1);
      parReplays.WriteTickPacket(TickPacket_(1, 0, {parTag}));
      parReplays.WriteTickEnd(1);
      parReplays.MarkNextTickStart();
      // The last MarkNextTickStart closes tick 1, so both ticks count as complete before the
      // recording ends.
      parReplays.EndRecording();
    }

    Testing::TLogCapture FLog;
  };
}

// A recorder with a 120 s delay and a rate of 10 ticks per second shows nothing while the delay
// runs. After it, the recorder shows the ticks those seconds cover, never more than were recorded.
TEST(SessionRecorderTest, DelayRuleAndVisibleData)
{
  TSessionRecorder recorder(120.0f, 10, scopedptr<SaveFileWritter>(new SaveFileWritter()));
  SaveFileWritter& writer = recorder.Writer();
  writer.WriteHeader();
  writer.WriteChunkData(MakeChunkType("rply"), 0, "{}", 2);
  const THighPerformanceCounter t0 = GetHighPerformanceCounter();
  // Before any tick starts, no tick is visible and a client may take no bytes.
  EXPECT_EQ(recorder.GetMaxVisibleTick(t0), 0);
  EXPECT_EQ(recorder.GetAcceptableSizeForClient(t0), 0u);
  recorder.MarkNextTickStart(t0);
  // Ticks of 10 bytes; the delay starts when tick 0 is complete.
  const THighPerformanceCounter start = t0 + GetHighPerformanceFromSec(1);
  for (int tick = 0; tick < 2000; ++tick)
  {
    writer.WriteChunkData(MakeChunkType("star"), 0, nullptr, 0);
    recorder.MarkNextTickStart(start);
  }
  auto at = [&](double parSeconds) { return start + GetHighPerformanceFromSec(parSeconds); };
  const struct
  {
    double seconds;
    int visible;
  } cases[] = {{0.0, -120}, {0.5, -119}, {118.5, -1}, {119.5, -1}, {120.0, 0}, {120.15, 1}, {121.05, 10}, {300.0, 1800}, {1000.0, 2001}};
  for (const auto& c : cases)
    EXPECT_EQ(recorder.GetMaxVisibleTick(at(c.seconds)), c.visible) << c.seconds;

  // Waiting: the header and the "rply" chunk (18 bytes of it) only.
  EXPECT_EQ(recorder.GetAcceptableSizeForClient(at(10)), 34u);
  // The data handed out has exactly the size reported for the same moment.
  EXPECT_EQ(recorder.GetAcceptableDataForClient(at(10))->Size(), 34u);
  // Ten visible ticks add ten 16-byte "star" chunks with no data, giving 34 + 160 = 194 bytes.
  EXPECT_EQ(recorder.GetAcceptableSizeForClient(at(121.05)), 34u + 10 * 16);
  // Never more than was recorded.
  EXPECT_EQ(recorder.GetAcceptableSizeForClient(at(1000)), writer.GetFileSize());

  // Ending alone does not make the recorder unused while a watcher holds it. It becomes unused
  // only once the last watcher leaves after the end.
  EXPECT_FALSE(recorder.Unused());
  recorder.AddWatcher();
  recorder.EndRecording();
  EXPECT_FALSE(recorder.Unused());
  recorder.RemoveWatcher();
  EXPECT_TRUE(recorder.Unused());

  // The longest delay a property can hold stays a negative count of seconds.
  TSessionRecorder patient(4294967295.0f, 10, scopedptr<SaveFileWritter>(new SaveFileWritter()));
  patient.Writer().WriteHeader();
  patient.MarkNextTickStart(t0);
  patient.MarkNextTickStart(t0);
  EXPECT_EQ(patient.GetMaxVisibleTick(at(1)), INT_MIN + 1);

  // A tick rate of 0 never shows a tick.
  TSessionRecorder still(0.0f, 0, scopedptr<SaveFileWritter>(new SaveFileWritter()));
  still.Writer().WriteHeader();
  still.MarkNextTickStart(t0);
  still.Writer().WriteChunkData(MakeChunkType("star"), 0, nullptr, 0);
  still.MarkNextTickStart(t0);
  EXPECT_EQ(still.GetMaxVisibleTick(at(100)), 0);
  // Only the 16 header bytes may be sent, because tick 0 never becomes visible.
  EXPECT_EQ(still.GetAcceptableSizeForClient(at(100)), 16u);
}

TEST_F(DedicatedSessionReplaysTest, GameIsRecordedAndWrittenInTurnReadableByBothReaders)
{
  // The password is set so that its absence from the game information can be checked below.
  StartSession("ServerName=Replay Server\nPassword=hunter2\nNbIA=1\nObserverDelay=7\n");
  TDedicatedSessionReplays& replays = FSession->GetReplays();
  EXPECT_EQ(replays.GetCurrentReplayIndex(), 1u);
  RecordGame(replays, "one");
  EXPECT_EQ(replays.GetCurrentReplaySaverIndex(), 1u);
  // Writing the files moves the replay index from 1 to 2. The file name carries the index written
  // just before, as three digits.
  replays.WriteReplayFiles(false);
  EXPECT_EQ(replays.GetCurrentReplayIndex(), 2u);

  const std::string file = ReadFile_("Replays/lastreplay001.rpl3");
  PMemoryView recorded = replays.GetCurrentRecorder()->Writer().GetFileData();
  // The file on disk is byte for byte the recorder's in-memory data.
  ASSERT_EQ(file, std::string(reinterpret_cast<const char*>(recorded->Pointer()), recorded->Size()));
  EXPECT_FALSE(std::filesystem::exists("Replays/desync_replay001.rpl3"));
  // Without a desync request there is no desync copy, and the temporary file is gone after the
  // write.
  EXPECT_FALSE(std::filesystem::exists("Replays/lastreplay001.rpl3.tmp"));

  TCollect_ read = ReadWithProjectReader_(file);
  EXPECT_EQ(read.FEnd, 1);
  EXPECT_EQ(read.FTotalSize, file.size());
  // One "rply" chunk, then per tick a "star", one "pact" per packet and an "endt". Tick 0 gives 1
  // + 1 + 2 + 1 and tick 1 gives 1 + 1 + 1, for 8 in all.
  ASSERT_EQ(read.FChunks.size(), 8u);
  const std::vector<std::string> kinds = {"rply", "star", "pact", "pact", "endt", "star", "pact", "endt"};
  for (size_t i = 0; i < kinds.size(); ++i)
  {
    EXPECT_EQ(std::get<0>(read.FChunks[i]), kinds[i]) << i;
    EXPECT_EQ(std::get<1>(read.FChunks[i]), 0u);
  }

  // The game information: visible properties only.
  const std::string json = std::get<2>(read.FChunks[0]);
  EXPECT_EQ(json.rfind("{\"game\":{", 0), 0u) << json;
  EXPECT_NE(json.find("\"ServerName\":\"Replay Server\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"ObserverDelay\":\"7\""), std::string::npos) << json;
  EXPECT_EQ(json.find("hunter2"), std::string::npos) << json;

  // Tick 0: the state event; tick 1: no events, 8 bytes.
  const std::string star0 = Le_(uint32_t(0)) + Le_(uint32_t(1)) + Le_(uint32_t(5)) + Le_(uint16_t(0)) + Le_(uint32_t(0xFFFFFFFF)) +
                            Le_(uint32_t(3)) + Le_(uint32_t(4)) + Le_(uint32_t(0xFFFFFFFF)) + Le_(uint32_t(0));
  EXPECT_EQ(std::get<2>(read.FChunks[1]), star0);
  EXPECT_EQ(std::get<2>(read.FChunks[5]), Le_(uint32_t(1)) + Le_(uint32_t(0)));
  // The actions as the tick packet carries them, without its channel byte.
  EXPECT_EQ(std::get<2>(read.FChunks[2]),
            Le_(uint32_t(0)) + Le_(uint32_t(0)) + Le_(uint32_t(2)) + Le_(uint16_t(12)) + "move one" + "fire");
  // An empty packet still gives a chunk, with a count of 0 and 0 bytes.
  EXPECT_EQ(std::get<2>(read.FChunks[3]), Le_(uint32_t(0)) + Le_(uint32_t(65)) + Le_(uint32_t(0)) + Le_(uint16_t(0)));
  // Players 0 and 65 left: bits 0 and 1.
  EXPECT_EQ(std::get<2>(read.FChunks[4]), Le_(uint32_t(0)) + Le_(uint64_t(3)));
  EXPECT_EQ(std::get<2>(read.FChunks[7]), Le_(uint32_t(1)) + Le_(uint64_t(0)));

  // The independent reader sees the same chunks and a valid replay.
  Testing::TChildProcess python({"python3", std::string(KOV_SOURCE_DIR) + "/tools/peers/ksav.py", "Replays/lastreplay001.rpl3", "--replay", "--chunks"});
  for (const TChunk& chunk : read.FChunks)
    EXPECT_EQ(python.ReadLine(), std::get<0>(chunk) + " 0 " + Hex_(std::get<2>(chunk)));
  const std::string summary = python.ReadLine();
  EXPECT_EQ(python.WaitExit(std::chrono::seconds(20)), 0) << summary;
  EXPECT_NE(summary.find("\"ticks\": 2"), std::string::npos) << summary;
  // Three actions in all: two in tick 0 and one in tick 1.
  EXPECT_NE(summary.find("\"actions\": 3"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"valid\": true"), std::string::npos) << summary;

  // The next game goes to 002, with its desync copy; the one after to 001 again.
  RecordGame(replays, "two");
  replays.WriteReplayFiles(true);
  const std::string second = ReadFile_("Replays/lastreplay002.rpl3");
  EXPECT_NE(second.find("move two"), std::string::npos);
  EXPECT_EQ(ReadFile_("Replays/desync_replay002.rpl3"), second);
  RecordGame(replays, "three");
  replays.WriteReplayFiles(false);
  // The third game overwrites 001, while 002 keeps the second game. Names take turns over the two
  // numbers as the saver index grows to 3.
  EXPECT_NE(ReadFile_("Replays/lastreplay001.rpl3").find("move three"), std::string::npos);
  EXPECT_EQ(ReadFile_("Replays/lastreplay002.rpl3"), second);
  EXPECT_EQ(replays.GetCurrentReplaySaverIndex(), 3u);
  EXPECT_EQ(replays.GetCurrentReplayIndex(), 2u);
}

TEST_F(DedicatedSessionReplaysTest, GameInformationListsThePlayersInTheGame)
{
  StartSession("");
  // AIs (no connection needed): one with an in-game id, one without, one waiting for the next game.
  sockaddr_storage nowhere = {};
  std::vector<TDedicatedUser*> made;
  for (uint64_t n = 1; n <= 3; ++n)
    made.push_back(FSession->CreateDedicatedUser(uint32_t(n), Network::TKovNetId((uint64_t(3) << 56) | n), FSession.get(), nullptr, nowhere,
                                                 TUserStatistics()));
  // Only the first AI gets an in-game id. The one without is listed under 4294967295.
  made[0]->SetIngameId(3);
  made[2]->SetInWaitQueue(true);
  evector<TDedicatedUser*> users;
  for (TDedicatedUser* user : made)
    users.push_back(user);
  estring text;
  ASSERT_TRUE(BuildGameInfoJSON(FSession->GetProperties(), users, text));
  const std::string json = text.c_str();
  const std::string player = "{\"PlayerUserId\":\"";
  EXPECT_NE(json.find("},\"player_3\":" + player), std::string::npos) << json;
  EXPECT_NE(json.find("},\"player_4294967295\":" + player), std::string::npos) << json;
  // The waiting user is left out: two players only.
  EXPECT_EQ(json.find("player_", json.find("player_4294967295") + 1), std::string::npos) << json;
  EXPECT_EQ(json.back(), '}');
  // The users made here are not released by the session in this test, so they are deleted by hand.
  for (TDedicatedUser* user : made)
    delete user;
}

TEST_F(DedicatedSessionReplaysTest, WriteFailureIsLoggedAndNumberingGoesOn)
{
  StartSession("");
  TDedicatedSessionReplays& replays = FSession->GetReplays();
  // A plain file where the directory should be: nothing can be written under it.
  std::ofstream("Replays") << "not a directory";
  RecordGame(replays, "lost");
  FLog.Clear();
  replays.WriteReplayFiles(true);
  // One failure line per file: the desync copy was asked for, so there are two.
  ASSERT_EQ(FLog.Lines().size(), 2u);
  EXPECT_EQ(FLog.Lines()[0].rfind("Failed to write replay file Replays/lastreplay001.rpl3 (open: ", 0), 0u) << FLog.Lines()[0];
  EXPECT_EQ(FLog.Lines()[1].rfind("Failed to write replay file Replays/desync_replay001.rpl3 (open: ", 0), 0u) << FLog.Lines()[1];
  // The index still advances after a failed write, so the next game goes to 002.
  EXPECT_EQ(replays.GetCurrentReplayIndex(), 2u);

  // A directory in the way of the final name: the rename fails, and no temporary file stays.
  std::filesystem::remove("Replays");
  std::filesystem::create_directories("Replays/lastreplay002.rpl3/inside");
  FLog.Clear();
  replays.WriteReplayFiles(false);
  ASSERT_EQ(FLog.Lines().size(), 1u);
  EXPECT_EQ(FLog.Lines()[0].rfind("Failed to write replay file Replays/lastreplay002.rpl3 (rename: ", 0), 0u) << FLog.Lines()[0];
  // A failed rename also removes the temporary file.
  EXPECT_FALSE(std::filesystem::exists("Replays/lastreplay002.rpl3.tmp"));
}

TEST_F(DedicatedSessionReplaysTest, UnusedFinishedRecordersAreReleasedOneAtATime)
{
  StartSession("");
  TDedicatedSessionReplays& replays = FSession->GetReplays();
  RecordGame(replays, "a");
  replays.GetRecorder(1)->AddWatcher();
  RecordGame(replays, "b");
  RecordGame(replays, "c");
  // The current recorder is never released, a watched one neither.
  EXPECT_TRUE(replays.ClearUnusedReplays());
  EXPECT_EQ(replays.GetRecorder(2), nullptr);
  // Each call releases at most one recorder and returns false when none qualifies.
  EXPECT_FALSE(replays.ClearUnusedReplays());
  ASSERT_NE(replays.GetRecorder(1), nullptr);
  replays.GetRecorder(1)->RemoveWatcher();
  EXPECT_TRUE(replays.ClearUnusedReplays());
  EXPECT_FALSE(replays.ClearUnusedReplays());
  EXPECT_EQ(replays.GetRecorderCount(), 1u);
  EXPECT_NE(replays.GetCurrentRecorder(), nullptr);
}

TEST_F(DedicatedSessionReplaysTest, UnfinishedGameIsWrittenOnceWhenCutShort)
{
  StartSession("");
  TDedicatedSessionReplays& replays = FSession->GetReplays();
  // With no recording, nothing is written, not even the directory.
  replays.FinishRecordingIFN(false);  // no game yet
  EXPECT_FALSE(std::filesystem::exists("Replays"));
  FSession->StartReplayRecording(10);
  replays.MarkNextTickStart();
  replays.WriteTickStart(0);
  replays.FinishRecordingIFN(false);
  const std::string file = ReadFile_("Replays/lastreplay001.rpl3");
  TCollect_ read = ReadWithProjectReader_(file);
  EXPECT_EQ(read.FEnd, 1);
  // A game cut short after one tick start still gives a valid file, holding the "rply" and "star"
  // chunks.
  EXPECT_EQ(read.FChunks.size(), 2u);
  // Already ended: nothing more is written.
  replays.FinishRecordingIFN(false);
  EXPECT_FALSE(std::filesystem::exists("Replays/lastreplay002.rpl3"));
}
