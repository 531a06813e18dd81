// The game-result post against a local python endpoint: the three form parts in
// their order with their contents, a delivery logged with its HTTP status, every
// result not delivered (an error status, no answer, a certificate that is not
// trusted, the post's own time-out) said as a warning with its reason, and the
// key never in the log.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "DedicatedServer/Headers/WriteGameResultInDatabase.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "KovNetworkBase/Headers/OperationWithTimeOut.h"
#include "ServerTools/Headers/HttpRequest.h"
#include "TestSupport/ChildProcess.h"
#include "TestSupport/CoreTestEnvironment.h"
#include "TestSupport/LogCapture.h"

using namespace Kovan;
using namespace Kovan::Dedicated;
using namespace Kovan::Network;
using Kovan::Testing::TChildProcess;

namespace
{
  [[maybe_unused]] ::testing::Environment* const gEnv = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Strings);

  double gNowMs = 1000.0;
  THighPerformanceCounter FakeClock_() { return THighPerformanceCounter(uint64_t(gNowMs * 1e6)); }

  const char* const KEY_ = "s3cr3t-server-key";
  const std::string RESULT_ = "{\n  \"invalid_users\": [],\n  \"expected_user_list\": [\n    \"101\"\n  ],\n}\n";

  class WriteGameResultInDatabaseTest : public ::testing::Test
  {
  protected:
    void TearDown() override
    {
      FOperations.KillAllOperations(true);
      for (const std::string& line : FLog.Lines())
        EXPECT_EQ(line.find(KEY_), std::string::npos) << line;
    }

    static uint16_t StartEndpoint(TChildProcess& parEndpoint)
    {
      std::string port;
      EXPECT_TRUE(parEndpoint.ReadLine(port, std::chrono::seconds(60)));
      return uint16_t(std::atoi(port.c_str()));
    }

    void Post(const std::string& parUrl)
    {
      (new TWriteGameResultInDatabase(&FOperations, &FHttp, estring(parUrl.c_str()), estring(RESULT_.c_str()), estring("server-login"),
                                      estring(KEY_)))
        ->RequestLaunchOperation();
    }

    // Runs the transfers as the main loop does until a line starting so is logged.
    bool WaitForLog(const std::string& parStart)
    {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (std::chrono::steady_clock::now() < deadline)
      {
        for (const std::string& line : FLog.Lines())
          if (line.rfind(parStart, 0) == 0)
            return true;
        FHttp.ProcessRequests();
        FOperations.ProcessOperations();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      return false;
    }

    TNetworkOperationManager FOperations;
    THttpRequestManager FHttp;
    Testing::TLogCapture FLog;
  };
}

TEST_F(WriteGameResultInDatabaseTest, PostsGameLoginAndPasswordInOrderAndLogsTheStatus)
{
  TChildProcess endpoint({"python3", KOV_SOURCE_DIR "/tools/peers/result_endpoint.py"});
  const uint16_t port = StartEndpoint(endpoint);
  Post("http://127.0.0.1:" + std::to_string(port) + "/recorddedicatedgame");
  ASSERT_TRUE(WaitForLog("TWriteGameResultInDatabase::VirtualOnOperationTerminated() -> result: "));
  EXPECT_EQ(FLog.Lines().back(), "TWriteGameResultInDatabase::VirtualOnOperationTerminated() -> result: 200");
  // Delivered: no warning.
  EXPECT_EQ(FLog.Lines(Network::LogSeverity::warn).size(), 0u);

  const std::string received = endpoint.ReadLine();
  EXPECT_NE(received.find("\"path\": \"/recorddedicatedgame\""), std::string::npos) << received;
  EXPECT_NE(received.find("\"content_type\": \"multipart/form-data; boundary="), std::string::npos) << received;
  // The parts in their order, each with its exact contents.
  const std::string parts = "\"parts\": [[\"game\", \"{\\n  \\\"invalid_users\\\": [],\\n  \\\"expected_user_list\\\": [\\n    \\\"101\\\"\\n  ],\\n}\\n\"], "
                            "[\"login\", \"server-login\"], [\"password\", \"s3cr3t-server-key\"]]";
  EXPECT_NE(received.find(parts), std::string::npos) << received;
}

namespace
{
  // A listening socket on a free loopback port that accepts and never answers.
  struct TSilentListener
  {
    TSilentListener()
    {
      FFd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address = {};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(FFd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
      listen(FFd, 4);
      socklen_t size = sizeof(address);
      getsockname(FFd, reinterpret_cast<sockaddr*>(&address), &size);
      FPort = ntohs(address.sin_port);
    }
    ~TSilentListener() { close(FFd); }
    int FFd;
    uint16_t FPort = 0;
  };
}

// Every post that ends without a 2xx answer loses the result: a warning that
// says why (the status, or libcurl's error), never the info line of a delivery.
TEST_F(WriteGameResultInDatabaseTest, EveryUndeliveredResultIsAWarningWithItsReason)
{
  TChildProcess failing({"python3", KOV_SOURCE_DIR "/tools/peers/result_endpoint.py", "--status", "500"});
  const uint16_t failingPort = StartEndpoint(failing);
  // An endpoint whose certificate nobody vouches for gets nothing.
  char dir[] = "/tmp/kov-result-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string cert = std::string(dir) + "/cert.pem", key = std::string(dir) + "/key.pem";
  const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " + key +
                           " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  TChildProcess tls({"python3", KOV_SOURCE_DIR "/tools/peers/result_endpoint.py", "--tls", cert, key});
  const uint16_t tlsPort = StartEndpoint(tls);

  const std::string lost = "TWriteGameResultInDatabase::VirtualOnOperationTerminated() -> game result not delivered (";
  struct TCase
  {
    const char* What;
    std::string Url;
    std::string Warning;
  };
  const TCase cases[] = {
    {"answering 500", "http://127.0.0.1:" + std::to_string(failingPort) + "/r", lost + "HTTP 500)"},
    {"refusing the connection", "http://127.0.0.1:1/r", lost + "Couldn't connect to server)"},
    {"an untrusted certificate", "https://127.0.0.1:" + std::to_string(tlsPort) + "/r", lost},
  };
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.What);
    FLog.Clear();
    Post(c.Url);
    ASSERT_TRUE(WaitForLog("TWriteGameResultInDatabase::"));
    ASSERT_EQ(FLog.Lines(Network::LogSeverity::warn).size(), 1u);
    EXPECT_EQ(FLog.Lines(Network::LogSeverity::warn)[0].rfind(c.Warning, 0), 0u) << FLog.Lines(Network::LogSeverity::warn)[0];
    EXPECT_EQ(FLog.Lines(Network::LogSeverity::info).size(), 0u);
  }
  EXPECT_EQ(tls.ReadLine(300), "");  // the form never reached it
  std::system(("rm -rf " + std::string(dir)).c_str());
}

// The post's one bound is its own time-out: libcurl's transfer limit, shorter
// here, does not end it first as a mere failure.
TEST_F(WriteGameResultInDatabaseTest, APostThatNeverGetsAnAnswerEndsAtItsOwnTimeOut)
{
  const THttpTransferSettings saved = GetHttpTransferSettings();
  THttpTransferSettings shortLimit = saved;
  shortLimit.TransferTimeoutSeconds = 1;
  SetHttpTransferSettings(shortLimit);
  TSilentListener silent;
  (new TWriteGameResultInDatabase(&FOperations, &FHttp, estring(("http://127.0.0.1:" + std::to_string(silent.FPort) + "/r").c_str()),
                                  estring(RESULT_.c_str()), estring("server-login"), estring(KEY_), 2500.0))
    ->RequestLaunchOperation();
  const bool ended = WaitForLog("TWriteGameResultInDatabase::");
  SetHttpTransferSettings(saved);
  ASSERT_TRUE(ended);
  EXPECT_EQ(FLog.Lines(), std::vector<std::string>{"TWriteGameResultInDatabase::VirtualOnOperationTimeout() -> game result not delivered"});
  EXPECT_EQ(FLog.Lines(Network::LogSeverity::warn).size(), 1u);
  EXPECT_EQ(FOperations.GetRegisteredCount(), 0u);
}

// Its time-out is the operation's clock, however long the transfer has been quiet.
TEST_F(WriteGameResultInDatabaseTest, ThePostsTimeOutFollowsTheOperationsClock)
{
  FOperations.SetClock(&FakeClock_);
  TSilentListener silent;
  Post("http://127.0.0.1:" + std::to_string(silent.FPort) + "/r");
  for (int i = 0; i < 50; ++i)
  {
    FHttp.ProcessRequests();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  gNowMs += THttpRequest::TIME_OUT_MS + 200.0;
  FOperations.ProcessOperations();
  EXPECT_EQ(FLog.Lines(Network::LogSeverity::warn),
            std::vector<std::string>{"TWriteGameResultInDatabase::VirtualOnOperationTimeout() -> game result not delivered"});
  EXPECT_EQ(FLog.Lines().size(), 1u);
  EXPECT_EQ(FOperations.GetRegisteredCount(), 0u);
}
