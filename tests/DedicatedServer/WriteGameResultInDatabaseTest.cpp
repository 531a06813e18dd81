// The game-result post against a local python endpoint: the three form parts in
// their order with their contents, the outcome logged with the HTTP status (0
// when no answer came, also for a certificate that is not trusted), the time-out,
// and the key never in the log.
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

  const std::string received = endpoint.ReadLine();
  EXPECT_NE(received.find("\"path\": \"/recorddedicatedgame\""), std::string::npos) << received;
  EXPECT_NE(received.find("\"content_type\": \"multipart/form-data; boundary="), std::string::npos) << received;
  // The parts in their order, each with its exact contents.
  const std::string parts = "\"parts\": [[\"game\", \"{\\n  \\\"invalid_users\\\": [],\\n  \\\"expected_user_list\\\": [\\n    \\\"101\\\"\\n  ],\\n}\\n\"], "
                            "[\"login\", \"server-login\"], [\"password\", \"s3cr3t-server-key\"]]";
  EXPECT_NE(received.find(parts), std::string::npos) << received;
}

TEST_F(WriteGameResultInDatabaseTest, FailuresAndTimeOutAreOnlyLogged)
{
  TChildProcess refusing({"python3", KOV_SOURCE_DIR "/tools/peers/result_endpoint.py", "--status", "500"});
  const uint16_t port = StartEndpoint(refusing);
  Post("http://127.0.0.1:" + std::to_string(port) + "/r");
  ASSERT_TRUE(WaitForLog("TWriteGameResultInDatabase::VirtualOnOperationTerminated() -> result: 500"));

  // Nobody listening: no answer, status 0.
  FLog.Clear();
  Post("http://127.0.0.1:1/r");
  ASSERT_TRUE(WaitForLog("TWriteGameResultInDatabase::VirtualOnOperationTerminated() -> result: 0"));

  // An endpoint whose certificate nobody vouches for gets nothing.
  char dir[] = "/tmp/kov-result-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string cert = std::string(dir) + "/cert.pem", key = std::string(dir) + "/key.pem";
  const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " + key +
                           " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  {
    TChildProcess tls({"python3", KOV_SOURCE_DIR "/tools/peers/result_endpoint.py", "--tls", cert, key});
    const uint16_t tlsPort = StartEndpoint(tls);
    FLog.Clear();
    Post("https://127.0.0.1:" + std::to_string(tlsPort) + "/r");
    ASSERT_TRUE(WaitForLog("TWriteGameResultInDatabase::VirtualOnOperationTerminated() -> result: 0"));
    EXPECT_EQ(tls.ReadLine(300), "");  // the form never reached it
  }
  std::system(("rm -rf " + std::string(dir)).c_str());

  // An endpoint that never answers: the request times out.
  FOperations.SetClock(&FakeClock_);
  int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(silent, 4), 0);
  socklen_t size = sizeof(address);
  getsockname(silent, reinterpret_cast<sockaddr*>(&address), &size);
  FLog.Clear();
  Post("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/r");
  for (int i = 0; i < 50; ++i)
  {
    FHttp.ProcessRequests();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  gNowMs += THttpRequest::TIME_OUT_MS + 200.0;
  FOperations.ProcessOperations();
  // A result lost, said as a warning.
  EXPECT_EQ(FLog.Lines(Network::LogSeverity::warn),
            std::vector<std::string>{"TWriteGameResultInDatabase::VirtualOnOperationTimeout() -> game result not delivered"});
  EXPECT_EQ(FLog.Lines().size(), 1u);
  EXPECT_EQ(FOperations.GetRegisteredCount(), 0u);
  close(silent);
}
