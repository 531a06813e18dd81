// The main server task in this process, on a session the test scripts: the quit
// logic (a first request waits for the session, then no more than a second
// for the connections it is closing; a second request stops at once), what
// the session is told, and the durations' text form.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "DedicatedServer/Headers/DedicatedSessionInterface.h"
#include "DedicatedServer/Headers/MainServerTask.h"
#include "DedicatedServer/Headers/ServerFlags.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "KovNetworkBase/Headers/Sockets.h"
#include "TestSupport/ChildProcess.h"
#include "TestSupport/CoreTestEnvironment.h"

using namespace Kovan;
using namespace std::chrono_literals;
using Dedicated::TMainServerTask;
using Dedicated::TMainServerTaskTimings;

namespace
{
  [[maybe_unused]] ::testing::Environment* const gEnv = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Strings);

  std::vector<std::string> gLines;
  void Capture_(Network::LogSeverity::Type, const char* parText) { gLines.push_back(parText); }
  bool Logged_(const std::string& parText)
  {
    for (const std::string& line : gLines)
      if (line.find(parText) != std::string::npos)
        return true;
    return false;
  }

  // Raises SIGINT on the given processing passes; may quit only when allowed.
  class TScriptedSession : public Dedicated::IDedicatedSession
  {
  public:
    uint32_t GetGameId() const override { return 25; }
    void Init() override { ++FInits; }
    void Process() override
    {
      ++FPasses;
      for (int pass : FInterruptOnPasses)
        if (pass == FPasses)
        {
          FInterruptedAt = std::chrono::steady_clock::now();
          std::raise(SIGINT);
        }
    }
    bool IsOKToQuit() const override { return FMayQuitAfterPass != 0 && FPasses >= FMayQuitAfterPass; }
    bool HasConnectionsClosing() const override { return FClosingUntilPass < 0 || FPasses < FClosingUntilPass; }
    void BeginOrderlyStop() override { ++FStopsBegun; }
    void OnConnectToMmsStatusChanged(bool parIsReady) override { FStatus.push_back(parIsReady); }
    void OnValidatePlayerPacketReceivedFromMms(const MMS::TDedicatedMmsConfirmValidatePlayer&) override {}
    void OnNewGameInfoReceived() override {}
    void RequestWaitClientInSlaveMode(const Network::TKovNetId&, uint32_t) override {}
    void AddNewUserPendingConnection(Network::TBufferEventSocket* parSocket, const sockaddr_storage&) override { delete parSocket; }
    void SetDescriptorPlaces(const Dedicated::TDescriptorBudget&) override {}
    void VirtualExecuteRConCommand(const estring&, ServerTools::IVirtualConsole*) override {}
    bool RequestChangePropertyFromServer(const estring& parName, const estring& parValue) override
    {
      // As a real session: no properties before Init has made them.
      if (FInits == 0)
        return false;
      FChanges.push_back(std::string(parName.c_str()) + "=" + parValue.c_str());
      return true;
    }
    void PrepareDestroySession() override {}

    std::vector<int> FInterruptOnPasses;
    int FMayQuitAfterPass = 0;
    int FClosingUntilPass = 0;  // negative: closings that never end
    std::chrono::steady_clock::time_point FInterruptedAt;
    int FPasses = 0;
    int FInits = 0;
    int FStopsBegun = 0;
    std::vector<bool> FStatus;
    std::vector<std::string> FChanges;
  };

  class MainServerTaskLoopTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      gLines.clear();
      Network::SetLoggingFn(Capture_);
      FMms = std::make_unique<Testing::TChildProcess>(std::vector<std::string>{"python3", KOV_SOURCE_DIR "/tools/peers/mms_server.py", "--port", "0"});
      std::string listening;
      ASSERT_TRUE(FMms->WaitForLine("\"listening\"", 40s, &listening));
      const size_t at = listening.find("\"port\": ");
      FLAGS_portmms = std::atoi(listening.c_str() + at + 8);  // the validator only guards the command line
      FLAGS_ipmms = "127.0.0.1";
      FLAGS_login = "abc";
      FLAGS_key = "k";
      FLAGS_port = 0;
      // A listen port the task can bind: any free one below the flags' limit.
      for (int port = 23000 + getpid() % 5000;; ++port)
      {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        close(fd);
        if (free)
        {
          FLAGS_port = port;
          break;
        }
      }
      setenv("KOV_SERVER_TEST_TIMINGS", "retry=200", 1);
    }
    void TearDown() override
    {
      TMainServerTask::DestroyInstance();
      Network::SetLoggingFn(Network::DefaultLogging);
      std::signal(SIGINT, SIG_DFL);
      std::signal(SIGTERM, SIG_DFL);
      quit_asked = 0;
    }
    std::unique_ptr<Testing::TChildProcess> FMms;
  };
}

TEST_F(MainServerTaskLoopTest, SecondQuitRequestStopsAtOnce)
{
  TScriptedSession session;
  session.FInterruptOnPasses = {40, 45};  // the session never says it may quit
  TMainServerTask::CreateInstance(&session)->Run();
  EXPECT_EQ(session.FPasses, 45);
  EXPECT_EQ(session.FInits, 1);
  EXPECT_TRUE(Logged_("Server will exit as soon as possible."));
  EXPECT_TRUE(Logged_("Exiting immediatly."));
  ASSERT_FALSE(session.FStatus.empty());
  EXPECT_TRUE(session.FStatus[0]);
}

TEST_F(MainServerTaskLoopTest, FirstQuitRequestWaitsForTheSession)
{
  TScriptedSession session;
  session.FInterruptOnPasses = {40};
  session.FMayQuitAfterPass = 60;
  TMainServerTask::CreateInstance(&session)->Run();
  EXPECT_EQ(session.FPasses, 60);
  EXPECT_TRUE(Logged_("Server will exit as soon as possible."));
  EXPECT_FALSE(Logged_("Exiting immediatly."));
  // The session was told at the request, so that it starts nothing new meanwhile.
  EXPECT_EQ(session.FStopsBegun, 1);
}

// Connections still closing once the session may quit (clients refused at the
// stop) hold the exit until they end, but for no more than a closing's second.
TEST_F(MainServerTaskLoopTest, FirstQuitRequestLetsClosingsEndWithinTheirSecond)
{
  for (const int closingUntilPass : {50, -1})
  {
    SCOPED_TRACE(closingUntilPass);
    gLines.clear();
    TScriptedSession session;
    session.FInterruptOnPasses = {40};
    session.FMayQuitAfterPass = 1;
    session.FClosingUntilPass = closingUntilPass;
    TMainServerTask::CreateInstance(&session)->Run();
    const auto waited = std::chrono::steady_clock::now() - session.FInterruptedAt;
    TMainServerTask::DestroyInstance();
    EXPECT_TRUE(Logged_("Waiting for the dropped clients to be told why before exiting"));
    EXPECT_FALSE(Logged_("Exiting immediatly."));
    if (closingUntilPass > 0)
    {
      EXPECT_EQ(session.FPasses, closingUntilPass);
    }
    else
    {
      EXPECT_GE(waited, 1000ms);
      EXPECT_LT(waited, 3000ms);
    }
  }
}

TEST_F(MainServerTaskLoopTest, ForcedGameVersionIsSetOnTheSession)
{
  FLAGS_forced_game_version = 77;
  TScriptedSession session;
  session.FInterruptOnPasses = {5};
  session.FMayQuitAfterPass = 1;
  TMainServerTask::CreateInstance(&session)->Run();
  FLAGS_forced_game_version = 0;
  EXPECT_EQ(session.FChanges, std::vector<std::string>{"Version=77"});
}

TEST_F(MainServerTaskLoopTest, LostLinkIsToldToTheSession)
{
  TScriptedSession session;
  TMainServerTask* task = TMainServerTask::CreateInstance(&session);
  // Drop the link once it is ready; the passes go on after the reconnection.
  session.FInterruptOnPasses = {120, 121};
  std::thread dropper([&] {
    std::string line;
    if (FMms->WaitForLine("\"init_answer\"", 20s))
    {
      usleep(200000);
      FMms->Write("{\"cmd\": \"drop\"}\n");
    }
  });
  task->Run();
  dropper.join();
  ASSERT_GE(session.FStatus.size(), 3u);
  EXPECT_EQ(session.FStatus[0], true);
  EXPECT_EQ(session.FStatus[1], false);
  EXPECT_EQ(session.FStatus[2], true);
}

TEST(MainServerTaskTimingsTest, TextForm)
{
  TMainServerTaskTimings timings;
  ASSERT_TRUE(TMainServerTaskTimings::Parse("connect=100,init=200,retry=300,keepalive=400,rconwait=5,rconbook=64", timings));
  EXPECT_EQ(timings.ConnectTimeoutMs, 100u);
  EXPECT_EQ(timings.InitTimeoutMs, 200u);
  EXPECT_EQ(timings.RetryDelayMs, 300u);
  EXPECT_EQ(timings.KeepAliveMs, 400u);
  EXPECT_EQ(timings.RConWaitMs, 5u);
  EXPECT_EQ(timings.RConBookSize, 64u);
  TMainServerTaskTimings partial;
  ASSERT_TRUE(TMainServerTaskTimings::Parse("retry=50", partial));
  EXPECT_EQ(partial.RetryDelayMs, 50u);
  EXPECT_EQ(partial.ConnectTimeoutMs, 10000u);
  EXPECT_EQ(partial.KeepAliveMs, 120000u);
  EXPECT_EQ(partial.RConWaitMs, 0u);  // the console keeps its own
  for (const char* bad : {"retry", "retry=", "retry=x", "retry=0", "retry=-5", "other=5", "retry=5;", "retry=5,", "retry=99999999999"})
  {
    TMainServerTaskTimings untouched;
    EXPECT_FALSE(TMainServerTaskTimings::Parse(bad, untouched)) << bad;
    EXPECT_EQ(untouched.RetryDelayMs, 20000u) << bad;
  }
}

// A pass's network step ends when the session's next tick is due, never later
// than the usual step, and never before the tick (rounded up to the millisecond).
TEST(MainServerTaskStepTest, StepEndsWhenTheNextTickIsDue)
{
  const double none = std::numeric_limits<double>::infinity();
  const struct
  {
    double UntilTick;
    unsigned Step;
  } cases[] = {{none, 25}, {1000, 25}, {25, 25}, {24.01, 25}, {10, 10}, {9.2, 10}, {0.3, 1}, {0, 0}, {-40, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(TMainServerTask::NetworkStepMs(c.UntilTick), c.Step) << c.UntilTick;
  EXPECT_EQ(TMainServerTask::NETWORK_STEP_MS, 25u);
}
