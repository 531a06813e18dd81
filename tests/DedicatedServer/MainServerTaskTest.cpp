// The real server program against the scripted match-making server over
// loopback: registration bytes and log lines, refusals and retries, time-outs,
// the keep-alive, a dropped link, the quit signals, the server-information
// answer and the remote console beside the link, strangers holding its places
// and guessing its password included, and a start-up warning on a standard
// stream that is gone, full or another user's. The link's durations and the
// console's waits come from KOV_SERVER_TEST_TIMINGS, so nothing waits for the
// real 2 to 120 seconds.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport/ChildProcess.h"
#include "TestSupport/LimitedLog.h"
#include "TestSupport/ListenDrops.h"
#include "TestSupport/LoopbackPeer.h"
#include "TestSupport/ScratchDirectory.h"
#include "TestSupport/StreamFill.h"

using namespace std::chrono_literals;
using Kovan::Testing::FindFreeLowPort;
using Kovan::Testing::JsonField;
using Kovan::Testing::LoggedEvents;
using Kovan::Testing::TChildProcess;

namespace
{
  class MainServerTaskTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      FServerPort = FindFreeLowPort();
      ASSERT_NE(FServerPort, 0);
    }
    void TearDown() override
    {
      FServer.reset();
      FMms.reset();
    }

    void StartMms(const std::vector<std::string>& parOptions = {})
    {
      FMmsPort = FindFreeLowPort();
      std::vector<std::string> args = {"python3", KOV_SOURCE_DIR "/tools/peers/mms_server.py", "--port", std::to_string(FMmsPort)};
      args.insert(args.end(), parOptions.begin(), parOptions.end());
      FMms = std::make_unique<TChildProcess>(args);
      ASSERT_TRUE(FMms->WaitForLine("\"listening\"", 40s)) << FMms->All();
    }
    void StartServer(const std::string& parTimings, const std::vector<std::string>& parFlags = {"--login", "abc", "--key", "sekret-key"})
    {
      std::vector<std::string> args = {KOV_SERVER_BINARY, "--port", std::to_string(FServerPort), "--portmms", std::to_string(FMmsPort)};
      args.insert(args.end(), parFlags.begin(), parFlags.end());
      FServer = std::make_unique<TChildProcess>(args, FDir, true, std::vector<std::string>{"KOV_SERVER_TEST_TIMINGS=" + parTimings});
    }
    void Mms(const std::string& parCommand) { FMms->Write(parCommand + "\n"); }
    std::string Log() const { return FScratch.Read("serverlog.txt"); }
    // For a server whose output is not read: polls the log file.
    bool WaitForLog(const std::string& parText, std::chrono::milliseconds parLimit) const
    {
      const auto until = std::chrono::steady_clock::now() + parLimit;
      while (Log().find(parText) == std::string::npos)
      {
        if (std::chrono::steady_clock::now() >= until)
          return false;
        std::this_thread::sleep_for(20ms);
      }
      return true;
    }

    // With the remote console on parRconPort (password "pw"), ready. Its output
    // goes unread, so that strangers' flood cannot fill a pipe and stop it: the
    // log file has the same lines.
    void StartServerWithConsoleUnread(const std::string& parTimings, uint16_t parRconPort)
    {
      FServer = std::make_unique<TChildProcess>(
        std::vector<std::string>{KOV_SERVER_BINARY, "--port", std::to_string(FServerPort), "--portmms", std::to_string(FMmsPort), "--login", "abc",
                                 "--key", "k", "--rcon_port", std::to_string(parRconPort), "--rcon_password", "pw"},
        FDir, false, std::vector<std::string>{"KOV_SERVER_TEST_TIMINGS=" + parTimings});
      ASSERT_TRUE(WaitForLog("Connection to match making server validated", 30s)) << Log();
    }

    // One "getinfos " query from a fresh UDP socket; the answer, or "<none>".
    std::string Query(const std::string& parDatagram)
    {
      return Kovan::Testing::UdpExchange(FServerPort, parDatagram, 400).value_or("<none>");
    }

    Kovan::Testing::TScratchDirectory FScratch{"mainservertask"};
    const std::string FDir = FScratch.Path();
    uint16_t FServerPort = 0;
    uint16_t FMmsPort = 0;
    std::unique_ptr<TChildProcess> FMms;
    std::unique_ptr<TChildProcess> FServer;
  };

  std::string Hex_(uint16_t parValue, int parDigits)
  {
    char text[16];
    snprintf(text, sizeof(text), "%0*x", parDigits, parValue);
    return text;
  }
}

TEST_F(MainServerTaskTest, RegistersAndBecomesReady)
{
  StartMms();
  StartServer("retry=300");
  std::string init;
  ASSERT_TRUE(FMms->WaitForLine("\"event\": \"init\"", 30s, &init)) << FMms->All();
  // Port low byte first, game id 25, 127.0.0.1 in reverse order, not slave, login, key.
  const std::string expected = Hex_(static_cast<uint16_t>((FServerPort >> 8) | (FServerPort << 8)), 4) + "00000019" + "0100007f" + "00" + "00000003" +
                               "616263" + "0000000a" + "73656b7265742d6b6579";
  EXPECT_EQ(JsonField(init, "raw"), expected);
  std::string validated;
  ASSERT_TRUE(FServer->WaitForLine("Connection to match making server validated ", 10s, &validated)) << FServer->All();
  EXPECT_EQ(validated, "Connection to match making server validated , dedicated server can be used by clients on IP 127.0.0.1:" + std::to_string(FServerPort));
  EXPECT_TRUE(FServer->WaitForLine("Using http://127.0.0.1:5984/stats as CouchDB stats source", 15s)) << FServer->All();
  FServer->Signal(SIGINT);
  EXPECT_EQ(FServer->WaitExit(20s), 0);
  const std::string log = Log();
  EXPECT_NE(log.find("Stats URL for game http://127.0.0.1:5984/stats"), std::string::npos) << log;
  EXPECT_NE(log.find("Server will exit as soon as possible."), std::string::npos) << log;
  EXPECT_EQ(log.find("sekret-key"), std::string::npos) << "the key reached the log";
}

// The result address is checked at start-up by libcurl's own reading, in a
// child: the ready server has said its verdict and still holds no libcurl,
// which the first transfer loads (it is most of what an idle server would hold).
TEST_F(MainServerTaskTest, TheResultAddressIsCheckedWithoutKeepingLibcurlLoaded)
{
  StartMms();
  StartServer("retry=300", {"--login", "abc", "--key", "k", "--game_reporting", "http://user:Zq8pW/x3@results.example.org/recorddedicatedgame"});
  ASSERT_TRUE(FServer->WaitForLine("Connection to match making server validated ", 30s)) << FServer->All();
  EXPECT_TRUE(WaitForLog("--game_reporting cannot be used (Port number was not a decimal number between 0 and 65535): game results will not be delivered",
                         5s))
    << Log();
  EXPECT_EQ(Log().find("Zq8pW"), std::string::npos);
  std::ifstream maps("/proc/" + std::to_string(FServer->Pid()) + "/maps");
  const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(mapped.empty());
  EXPECT_EQ(mapped.find("libcurl"), std::string::npos) << mapped;
  FServer->Signal(SIGINT);
  EXPECT_EQ(FServer->WaitExit(20s), 0);
}

namespace
{
  // A pipe with both ends close-on-exec, so a server is handed one end only.
  struct TPipe_
  {
    int Read = -1;
    int Write = -1;
    TPipe_()
    {
      int ends[2];
      if (pipe2(ends, O_CLOEXEC) == 0)
      {
        Read = ends[0];
        Write = ends[1];
      }
    }
    ~TPipe_()
    {
      CloseRead();
      if (Write >= 0)
        close(Write);
    }
    void CloseRead()
    {
      if (Read >= 0)
        close(Read);
      Read = -1;
    }
    // Full, through a description of its own: the write end handed to a server stays blocking.
    bool Fill() const { return Kovan::Testing::FillUntilFull(Write); }
    // What is in it now.
    std::string Drain() const { return Kovan::Testing::DrainNow(Read); }
  };
}

// A warning at start-up never stops the start, whatever its standard error or
// the log's standard output are: a stream whose reader is gone (SIGPIPE) or one
// full and never read (a write that waits) leaves the server ready, answering
// its information query, and stopping cleanly; the log keeps the warning, and a
// standard error that takes it gets the line whole.
TEST_F(MainServerTaskTest, AStartUpWarningNeverStopsOrHoldsTheStart)
{
  const std::string warning = "--game_reporting cannot be used (its scheme is neither http nor https): game results will not be delivered";
  enum class TStream_ { ErrorClosed, ErrorFull, ErrorRead, OutputClosed, ErrorNone, OutputNone };
  const struct
  {
    const char* Name;
    TStream_ Stream;
  } cases[] = {{"stderr without a reader", TStream_::ErrorClosed},
               {"stderr full and never read", TStream_::ErrorFull},
               {"stderr read", TStream_::ErrorRead},
               {"stdout without a reader", TStream_::OutputClosed},
               {"no stderr at all", TStream_::ErrorNone},
               {"no stdout at all", TStream_::OutputNone}};
  StartMms();
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove(FDir + "/serverlog.txt");  // the last case's log says nothing of this one
    TPipe_ stream;
    ASSERT_GE(stream.Read, 0);
    if (c.Stream == TStream_::ErrorClosed || c.Stream == TStream_::OutputClosed)
      stream.CloseRead();
    if (c.Stream == TStream_::ErrorFull)
    {
      ASSERT_TRUE(stream.Fill());
    }
    const int its = c.Stream == TStream_::OutputClosed || c.Stream == TStream_::OutputNone ? STDOUT_FILENO : STDERR_FILENO;
    const bool none = c.Stream == TStream_::ErrorNone || c.Stream == TStream_::OutputNone;
    FServer = std::make_unique<TChildProcess>(
      std::vector<std::string>{KOV_SERVER_BINARY, "--port", std::to_string(FServerPort), "--portmms", std::to_string(FMmsPort), "--login", "abc",
                               "--key", "k", "--game_reporting", "ftp://x/"},
      FDir, false, std::vector<std::string>{"KOV_SERVER_TEST_TIMINGS=retry=300"}, nullptr, std::vector<std::pair<int, int>>{{none ? -1 : stream.Write, its}});
    EXPECT_TRUE(FMms->WaitForLine("\"event\": \"init\"", 20s)) << FMms->All();
    EXPECT_TRUE(WaitForLog("Connection to match making server validated", 10s)) << Log();
    const std::string answer = Query("getinfos WXYZ");
    EXPECT_EQ(answer.substr(0, 6), std::string("WXYZ\x01" "AllowObservers", 6)) << answer;
    // Once: a descriptor the server opens in a missing stream's place is not taken for it.
    EXPECT_NE(Log().find(warning), std::string::npos) << Log();
    EXPECT_EQ(Log().find(warning), Log().rfind(warning)) << Log();
    FServer->Signal(SIGINT);
    EXPECT_EQ(FServer->WaitExit(20s), 0);
    FServer.reset();
    if (c.Stream == TStream_::ErrorRead)
    {
      EXPECT_NE(stream.Drain().find(warning + "\n"), std::string::npos);
    }
    else if (c.Stream == TStream_::ErrorFull)
    {
      EXPECT_EQ(stream.Drain().find_first_not_of('x'), std::string::npos) << "a part of a line was written";
    }
  }
}

// A server started under another user than its standard error's maker (here a
// pipe of the test's, the server as nobody) cannot open the pipe anew: an empty
// pipe gets the warning and the refusal to run all the same.
TEST_F(MainServerTaskTest, AnotherUsersStandardErrorGetsTheStartUpLines)
{
  const std::vector<std::string> asNobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  if (getuid() != 0)
    GTEST_SKIP() << "this test may not start a program as another user (root and setpriv)";
  // Its log file in its working directory.
  std::filesystem::permissions(FDir, std::filesystem::perms::all);
  // The checkout may lie where that user may not go (a home directory).
  std::vector<std::string> probe = asNobody;
  probe.insert(probe.end(), {"sh", "-c", "test -x \"$0\" && test -w \"$1\"", KOV_SERVER_BINARY, FDir});
  if (TChildProcess(probe, "", false).WaitExit(10s) != 0)
    GTEST_SKIP() << "this test may not start the server as another user (setpriv, or the server's or the test's directory out of its reach)";
  TPipe_ stream;
  ASSERT_GE(stream.Read, 0);
  // A client port it cannot open: it refuses to run before calling the match-making server.
  const std::vector<std::string> server = {KOV_SERVER_BINARY, "--port=0", "--portmms", std::to_string(FindFreeLowPort()), "--login", "abc",
                                           "--key", "k", "--game_reporting", "ftp://x/"};
  std::vector<std::string> args = asNobody;
  args.insert(args.end(), server.begin(), server.end());
  FServer = std::make_unique<TChildProcess>(args, FDir, false, std::vector<std::string>{}, nullptr,
                                            std::vector<std::pair<int, int>>{{stream.Write, STDERR_FILENO}});
  EXPECT_EQ(FServer->WaitExit(30s), 1) << Log();
  const std::string said = stream.Drain();
  const size_t warning = said.find("--game_reporting cannot be used (its scheme is neither http nor https): game results will not be delivered\n");
  const size_t refusal = said.find("Failed opening client socket (error : port is invalid)\n");
  EXPECT_NE(warning, std::string::npos) << said;
  EXPECT_NE(refusal, std::string::npos) << said;
  EXPECT_LT(warning, refusal) << said;
  struct stat log = {};
  ASSERT_EQ(stat(FScratch.PathOf("serverlog.txt").c_str(), &log), 0);
  EXPECT_EQ(log.st_uid, 65534u) << "the server ran as the pipe's maker";
}

TEST_F(MainServerTaskTest, CredentialsFromLoginIniOnlyFillWhatTheFlagsLeftEmpty)
{
  FScratch.Write("login.ini", "[first]\nlogin=old\n[second]\nlogin = fromfile\ndedicated_key=file-key\n");
  StartMms();
  struct TCase { std::vector<std::string> flags; const char* login; const char* key; };
  const TCase cases[] = {
    {{}, "fromfile", "file-key"},                       // the later "login" wins
    {{"--login", "flaglogin"}, "flaglogin", "file-key"}, // the key need not be on the command line
  };
  for (const TCase& c : cases)
  {
    StartServer("retry=300", c.flags);
    std::string init;
    ASSERT_TRUE(FMms->WaitForLine("\"event\": \"init\"", 30s, &init)) << FMms->All();
    EXPECT_EQ(JsonField(init, "login"), c.login);
    EXPECT_EQ(JsonField(init, "key"), c.key);
    FServer->Signal(SIGTERM);
    EXPECT_EQ(FServer->WaitExit(20s), 0);
    EXPECT_EQ(Log().find(c.key), std::string::npos);
  }
  std::filesystem::remove(FDir + "/login.ini");
  StartServer("retry=300", {});
  EXPECT_EQ(FServer->WaitExit(20s), 1);
  EXPECT_NE(Log().find("Error : login.ini file doesn't exist !!"), std::string::npos) << Log();
}

TEST_F(MainServerTaskTest, RefusedRegistrationIsRetriedAfterTheDelay)
{
  StartMms({"--init-result", "4"});
  StartServer("retry=1500");
  ASSERT_TRUE(FMms->WaitForLine("\"event\": \"init\"", 30s)) << FMms->All();
  const auto first = std::chrono::steady_clock::now();
  EXPECT_TRUE(FServer->WaitForLine("Connection to mms failed (reason : InvalidDedicatedLoginOrKey)", 15s)) << FServer->All();
  Mms(R"({"cmd": "config", "init_result": 0})");
  ASSERT_TRUE(FMms->WaitForLine("\"event\": \"init\"", 20s)) << FMms->All();
  const auto second = std::chrono::steady_clock::now();
  // The retry counts from the start of the previous attempt, not from its end.
  EXPECT_GE(second - first, 1300ms);
  EXPECT_LT(second - first, 20000ms);
  EXPECT_TRUE(FServer->WaitForLine("Connection to match making server validated", 15s)) << FServer->All();
}

TEST_F(MainServerTaskTest, FailedConnectCallIsRetriedAfterTheDelay)
{
  // Port 0 (the flags' "unset"): the connect call itself fails, every time.
  FMmsPort = 0;
  StartServer("retry=400");
  ASSERT_TRUE(FServer->WaitForLine("Failed to request connect to match making server", 20s)) << FServer->All();
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(FServer->WaitForLine("Failed to request connect to match making server", 10s)) << FServer->All();
  EXPECT_GE(std::chrono::steady_clock::now() - first, 300ms);
  EXPECT_TRUE(FServer->WaitForLine("Failed to request connect to match making server", 10s)) << FServer->All();
  // Still running: only a quit request ends it.
  FServer->Signal(SIGINT);
  EXPECT_EQ(FServer->WaitExit(20s), 0) << FServer->All();
}

TEST_F(MainServerTaskTest, SilentMatchMakingServerHitsTheInitTimeOut)
{
  StartMms({"--init-mode", "silent"});
  StartServer("init=800,retry=300");
  ASSERT_TRUE(FMms->WaitForLine("\"event\": \"init\"", 30s)) << FMms->All();
  EXPECT_TRUE(FServer->WaitForLine("Timeout during connection to match making server : state was Connected", 15s)) << FServer->All();
  EXPECT_TRUE(FServer->WaitForLine("Failed to connect to match making server", 10s)) << FServer->All();
  // The next attempt follows at once: the wait was longer than the retry delay.
  EXPECT_TRUE(FMms->WaitForLine("\"event\": \"connected\"", 10s)) << FMms->All();
}

TEST_F(MainServerTaskTest, ConnectionThatNeverCompletesHitsTheConnectTimeOut)
{
  // A listener whose backlog is full: further connections stay half-open.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FMmsPort = FindFreeLowPort();
  address.sin_port = htons(FMmsPort);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  int fillers[3];
  for (int& filler : fillers)
  {
    filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  }
  usleep(100000);
  StartServer("connect=700,retry=5000");
  EXPECT_TRUE(FServer->WaitForLine("Connecting to match making server", 20s)) << FServer->All();
  EXPECT_TRUE(FServer->WaitForLine("Timeout during connection to match making server : state was Connecting", 15s)) << FServer->All();
  for (int filler : fillers)
    close(filler);
  close(listener);
}

TEST_F(MainServerTaskTest, KeepAliveOnASilentReadyLink)
{
  StartMms();
  StartServer("keepalive=600,retry=300");
  ASSERT_TRUE(FServer->WaitForLine("Connection to match making server validated", 30s)) << FServer->All();
  std::string keepAlive;
  ASSERT_TRUE(FMms->WaitForLine("\"event\": \"keepalive\"", 5s, &keepAlive)) << FMms->All();
  EXPECT_EQ(JsonField(keepAlive, "hex"), "00");
}

TEST_F(MainServerTaskTest, DroppedLinkIsReestablished)
{
  StartMms();
  StartServer("retry=500");
  ASSERT_TRUE(FServer->WaitForLine("Connection to match making server validated", 30s)) << FServer->All();
  Mms(R"({"cmd": "drop"})");
  EXPECT_TRUE(FServer->WaitForLine("Disconnected from match making server -> ", 15s)) << FServer->All();
  EXPECT_TRUE(FServer->WaitForLine("Connection to match making server validated", 15s)) << FServer->All();
  EXPECT_TRUE(FMms->WaitForLine("\"event\": \"init\"", 15s)) << FMms->All();
}

TEST_F(MainServerTaskTest, MessagesOnTheReadyLink)
{
  StartMms();
  StartServer("retry=300");
  ASSERT_TRUE(FServer->WaitForLine("Connection to match making server validated", 30s)) << FServer->All();
  struct TCase { const char* command; const char* line; };
  const TCase cases[] = {
    {R"({"cmd": "raw", "channel": 230, "hex": "01"})", "Drop packet received from match making server (reason : invalid channel -> 230)"},
    {R"({"cmd": "wait_host", "host": 5, "max": 8})", "Drop packet received from match making server (reason : dedicated server is not a mms slave"},
    {R"({"cmd": "raw", "channel": 226, "hex": "0102"})", "Drop packet received from match making server (reason : failed to decode a validate player message"},
    {R"({"cmd": "game_info", "json": "{\"Other\": \"x\"}"})", "Drop packet received from match making server (reason : invalid game info received"},
    {R"({"cmd": "game_info", "json": "{\"StatsURL\": \"http://127.0.0.1:1/new\"}"})", "Stats URL for game http://127.0.0.1:1/new"},
  };
  for (const TCase& c : cases)
  {
    Mms(c.command);
    EXPECT_TRUE(FServer->WaitForLine(c.line, 15s)) << c.command << "\n" << FServer->All();
  }
  // The link stayed up through all of them.
  EXPECT_EQ(FServer->All().find("Disconnected from match making server -> "), std::string::npos);
}

TEST_F(MainServerTaskTest, GameInformationDecidesTheStatisticsSource)
{
  struct TCase { const char* gameInfo; const char* line; bool ready; };
  const TCase cases[] = {
    {R"({"StatsURL": 5})", "Failed to get game info from data received from match making server -> Disconnected from match making server !", false},
    {"not json", "Error parsing game info received from match making server -> Disconnected from match making server !", false},
    {R"({"StatsURL": "file:///etc/passwd"})", "Refusing CouchDB stats source file:///etc/passwd received from match making server", true},
    {R"({"StatsURL": "https://admin:hunter2@127.0.0.1:6984/db"})", "Using https://***@127.0.0.1:6984/db as CouchDB stats source", true},
  };
  for (const TCase& c : cases)
  {
    StartMms({"--game-info", c.gameInfo});
    StartServer("retry=300");
    EXPECT_TRUE(FServer->WaitForLine(c.line, 30s)) << c.gameInfo << "\n" << FServer->All();
    FServer->Signal(SIGINT);
    EXPECT_EQ(FServer->WaitExit(20s), 0);
    EXPECT_EQ(FServer->All().find("validated") != std::string::npos, c.ready) << c.gameInfo;
    EXPECT_EQ(Log().find("hunter2"), std::string::npos);
  }
}

TEST_F(MainServerTaskTest, ServerInformationQueries)
{
  StartMms({"--init-mode", "silent"});
  FScratch.Write("variables.ini", "ServerName=Loopback Test\nPassword=hunter2\nNbMinPlayer=4\nNoSuchVariable=1\n");
  StartServer("init=60000,retry=300");
  ASSERT_TRUE(FMms->WaitForLine("\"event\": \"init\"", 30s)) << FMms->All();
  // Registering: reporting is off, the answer is the echo and 0x01.
  EXPECT_EQ(Query(std::string("getinfos ") + "\x01\x02\x03\x04"), std::string("\x01\x02\x03\x04\x01", 5));
  EXPECT_EQ(Query("getinfos 123"), "<none>");    // 12 bytes
  EXPECT_EQ(Query("getinfos 12345"), "<none>");  // 14 bytes
  EXPECT_EQ(Query("getinfo  1234"), "<none>");
  // Ready: reporting is on and the cached "off" answer is gone; the answer is
  // the echo and the visible properties in name order, "variables.ini" applied,
  // the password never shown.
  Mms(R"({"cmd": "config", "init_mode": "answer"})");
  Mms(R"({"cmd": "drop"})");
  ASSERT_TRUE(FServer->WaitForLine("Connection to match making server validated", 20s)) << FServer->All();
  const std::string answer = Query("getinfos WXYZ");
  EXPECT_EQ(answer.substr(0, 6), std::string("WXYZ\x01" "AllowObservers", 6)) << answer;
  for (const char* pair : {"\x01" "ServerName\x01Loopback Test\x01", "\x01" "NbMinPlayer\x01" "4\x01", "\x01" "NeedPassword\x01" "1\x01",
                           "\x01" "ServerProtocol\x01" "1.0\x01", "\x01" "GameState\x01" "0\x01", "\x01" "Map\x01_5x2_10v10_Ostravel\x01"})
    EXPECT_NE(answer.find(pair), std::string::npos) << pair << " in " << answer;
  EXPECT_EQ(answer.find("\x01" "Password\x01"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("hunter2"), std::string::npos) << answer;
  EXPECT_LT(answer.find("\x01" "GameState\x01"), answer.find("\x01" "Map\x01")) << answer;

  // The session's start-up, in its order, in the server log.
  const std::string log = Log();
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
  size_t at = 0;
  for (const char* step : {"Initializing Server Properties : ", "Variable NbMaxPlayer set to 20", "Update AI Properties : ",
                           "Overriding Server Properties from variables.ini file : ", "Variable ServerName set to \"Loopback Test\"",
                           "Variable Password set to \"********\"", "Unknown variable NoSuchVariable will be ignored",
                           "Retrieving admin list from admins.ini file : ", "Initializing Server Protocol Property : 1.0",
                           "Entering in matchmaking state"})
  {
    const size_t found = log.find(step, at);
    EXPECT_NE(found, std::string::npos) << "missing or out of order: " << step << "\n" << log;
    if (found != std::string::npos)
      at = found;
  }
}

TEST_F(MainServerTaskTest, ClientsWaitUntilTheLinkIsReady)
{
  StartMms({"--init-mode", "silent"});
  StartServer("init=60000,retry=300");
  ASSERT_TRUE(FMms->WaitForLine("\"event\": \"init\"", 30s)) << FMms->All();
  const int client = Kovan::Testing::ConnectLoopback(FServerPort);  // into the backlog
  ASSERT_GE(client, 0);
  EXPECT_FALSE(FServer->WaitForLine("New client trying to connect", 600ms));
  Mms(R"({"cmd": "config", "init_mode": "answer"})");
  Mms(R"({"cmd": "drop"})");
  EXPECT_TRUE(FServer->WaitForLine("New client trying to connect from IP 127.0.0.1:", 20s)) << FServer->All();
  close(client);
}

TEST_F(MainServerTaskTest, QuitSignals)
{
  StartMms();
  StartServer("retry=300");
  ASSERT_TRUE(FServer->WaitForLine("Connection to match making server validated", 30s)) << FServer->All();
  FServer->Signal(SIGPIPE);  // ignored: a closed peer never ends the process
  FServer->Signal(SIGINT);
  EXPECT_EQ(FServer->WaitExit(20s), 0);
  EXPECT_NE(Log().find("Server will exit as soon as possible."), std::string::npos) << Log();
}

namespace
{
  // A blocking TCP connection to the port on 127.0.0.1 from another loopback
  // address (all of 127/8 is the loopback interface); -1 when refused.
  int ConnectLoopbackFrom(const char* parSource, uint16_t parPort)
  {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
      return -1;
    sockaddr_in source = {};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, parSource, &source.sin_addr);
    const sockaddr_in address = Kovan::Testing::LoopbackAddress(parPort);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof(source)) != 0 ||
        connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    {
      close(fd);
      return -1;
    }
    return fd;
  }

  // One Source RCON exchange over a blocking loopback socket: little-endian size,
  // id and type, the body and two NULs.
  struct TRconClient
  {
    int Fd = -1;
    // From 127.0.0.1, or from the given loopback address.
    explicit TRconClient(uint16_t parPort, const char* parSource = nullptr)
    {
      Fd = parSource == nullptr ? Kovan::Testing::ConnectLoopback(parPort) : ConnectLoopbackFrom(parSource, parPort);
      timeval wait = {5, 0};
      if (Fd >= 0)
        setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    }
    ~TRconClient()
    {
      if (Fd >= 0)
        close(Fd);
    }
    void Send(int32_t parId, int32_t parType, const std::string& parBody)
    {
      std::string packet(12, '\0');
      const int32_t fields[3] = {static_cast<int32_t>(parBody.size() + 10), parId, parType};
      memcpy(packet.data(), fields, 12);  // this platform is little-endian, as the protocol
      packet += parBody;
      packet += std::string(2, '\0');
      send(Fd, packet.data(), packet.size(), 0);
    }
    // The next packet: id, type, body; false when none came.
    bool Receive(int32_t& outId, int32_t& outType, std::string& outBody)
    {
      int32_t header[3];
      if (recv(Fd, header, 12, MSG_WAITALL) != 12 || header[0] < 10 || header[0] > 8192)
        return false;
      std::string rest(static_cast<size_t>(header[0]) - 8, '\0');
      if (recv(Fd, rest.data(), rest.size(), MSG_WAITALL) != static_cast<ssize_t>(rest.size()))
        return false;
      outId = header[1];
      outType = header[2];
      outBody = rest.substr(0, rest.size() - 2);
      return true;
    }
    // The body of the first type-0 answer to parId that is not empty.
    std::string Answer(int32_t parId)
    {
      int32_t id = 0, type = 0;
      std::string body;
      while (Receive(id, type, body))
        if (id == parId && type == 0 && !body.empty())
          return body;
      return "<none>";
    }
    // The id of the auth answer (-1 when refused), or -2 when none came.
    int32_t Auth(const std::string& parPassword)
    {
      Send(7, 3, parPassword);
      int32_t id = 0, type = 0;
      std::string body;
      while (Receive(id, type, body))
        if (type == 2)
          return id;
      return -2;
    }
  };

  // The connection logs in with the right password and runs a command.
  void ExpectAdministratorRunsACommand(TRconClient&& parClient)
  {
    ASSERT_GE(parClient.Fd, 0);
    EXPECT_EQ(parClient.Auth("pw"), 7);
    parClient.Send(9, 2, "no_such_command");
    EXPECT_EQ(parClient.Answer(9), "Unknown command");
  }

  // Ten wrong passwords from the address, each sent after the wait that the
  // one before it earned (shortened to milliseconds by "rconwait=1"): the
  // tenth locks it out.
  void SendTenWrongPasswords(uint16_t parRconPort, const char* parAddress)
  {
    for (int i = 0; i < 10; ++i)
    {
      TRconClient guesser(parRconPort, parAddress);
      ASSERT_GE(guesser.Fd, 0);
      EXPECT_EQ(guesser.Auth("guess" + std::to_string(i)), -1) << i;
      std::this_thread::sleep_for(100ms);  // past the wait after this one
    }
  }
  // The locked address's right password is closed unanswered, while an
  // administrator from another address logs in and runs a command.
  void ExpectLockedOutButAdministratorGetsIn(uint16_t parRconPort, const char* parLocked, const char* parAdministrator)
  {
    {
      TRconClient locked(parRconPort, parLocked);
      ASSERT_GE(locked.Fd, 0);
      EXPECT_EQ(locked.Auth("pw"), -2);
    }
    ExpectAdministratorRunsACommand(TRconClient(parRconPort, parAdministrator));
  }
}

TEST_F(MainServerTaskTest, RemoteConsoleRunsBesideTheLink)
{
  StartMms();
  struct TCase { std::vector<std::string> flags; std::vector<std::string> env; bool available; };
  const uint16_t rconPort = FindFreeLowPort();
  const TCase cases[] = {
    {{"--rcon_port", std::to_string(rconPort), "--rcon_password", "pw"}, {}, true},
    // The password may come from the environment instead of the command line.
    {{"--rcon_port", std::to_string(rconPort)}, {"KOVAN_RCON_PASSWORD=pw"}, true},
    {{"--rcon_port", std::to_string(rconPort)}, {}, false},
  };
  for (const TCase& c : cases)
  {
    std::vector<std::string> flags = {"--login", "abc", "--key", "k"};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    std::vector<std::string> args = {KOV_SERVER_BINARY, "--port", std::to_string(FServerPort), "--portmms", std::to_string(FMmsPort)};
    args.insert(args.end(), flags.begin(), flags.end());
    std::vector<std::string> env = {"KOV_SERVER_TEST_TIMINGS=retry=300"};
    env.insert(env.end(), c.env.begin(), c.env.end());
    FServer = std::make_unique<TChildProcess>(args, FDir, true, env);
    ASSERT_TRUE(FServer->WaitForLine("Connection to match making server validated", 30s)) << FServer->All();
    EXPECT_EQ(FServer->All().find("No rcon port or no rcon password specified, rcon won't be available") == std::string::npos, c.available);
    if (c.available)
      ExpectAdministratorRunsACommand(TRconClient(rconPort));
    FServer->Signal(SIGINT);
    EXPECT_EQ(FServer->WaitExit(20s), 0);
  }
}

// Ten wrong passwords from one address lock it out: even the right one is then
// turned away at the door, while an administrator from another address gets
// in at once. The console's waits between wrong passwords are shortened to
// milliseconds (1, 2, 4, ... 64) so that the ten are counted in about a second.
TEST_F(MainServerTaskTest, WrongPasswordsLockOutTheirAddressAlone)
{
  StartMms();
  const uint16_t rconPort = FindFreeLowPort();
  StartServer("retry=300,rconwait=1", {"--login", "abc", "--key", "k", "--rcon_port", std::to_string(rconPort), "--rcon_password", "pw"});
  ASSERT_TRUE(FServer->WaitForLine("Connection to match making server validated", 30s)) << FServer->All();
  ASSERT_NO_FATAL_FAILURE(SendTenWrongPasswords(rconPort, "127.0.0.2"));
  ASSERT_TRUE(WaitForLog("127.0.0.2, locked out for 600 s", 10s)) << Log();
  ASSERT_NO_FATAL_FAILURE(ExpectLockedOutButAdministratorGetsIn(rconPort, "127.0.0.2", "127.0.0.3"));
  FServer->Signal(SIGINT);
  EXPECT_EQ(FServer->WaitExit(20s), 0);
  const std::string log = Log();
  EXPECT_EQ(log.find("Rcon login refused too often from "), log.rfind("Rcon login refused too often from ")) << log;  // once
  EXPECT_NE(log.find("Rcon connection refused -> "), std::string::npos) << log;
}

// A stranger's connection just before the administrator's takes the second's
// only line about new console connections; the administrator's login is
// written all the same, with its address.
TEST_F(MainServerTaskTest, TheLogNamesEveryAdministratorWhoLogsInWhateverStrangersDo)
{
  StartMms();
  const uint16_t rconPort = FindFreeLowPort();
  ASSERT_NO_FATAL_FAILURE(StartServerWithConsoleUnread("retry=300", rconPort));
  for (int round = 0; round < 3; ++round)
  {
    TRconClient decoy(rconPort, "127.0.0.55");
    ASSERT_GE(decoy.Fd, 0);
    ASSERT_TRUE(WaitForLog("127.0.0.55", 10s)) << Log();
    ExpectAdministratorRunsACommand(TRconClient(rconPort, "127.0.0.77"));
  }
  FServer->Signal(SIGINT);
  EXPECT_EQ(FServer->WaitExit(20s), 0);
  const std::string log = Log();
  // Each login its own line, whole: none left out and counted by a limiter.
  const std::regex loginLine(R"((^|\n)Rcon login accepted from ::ffff:127\.0\.0\.77 \(Socket : [0-9]+\)(?=\n|$))");
  EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), loginLine), std::sregex_iterator()), 3) << log;
}

namespace
{
  // Strangers that send nothing: four connections from each address, each
  // opened again as soon as the server closes it, until the end. A connection
  // that cannot be made is tried again on the next pass.
  class TStrangers
  {
  public:
    TStrangers(uint16_t parPort, const std::vector<std::string>& parSources) : FPort(parPort)
    {
      for (const std::string& source : parSources)
        for (int i = 0; i < 4; ++i)
          FConnections.push_back({source, -1});
      FThread = std::thread([this] { Run_(); });
    }
    ~TStrangers()
    {
      FStop = true;
      FThread.join();
      for (const TConnection& connection : FConnections)
        if (connection.Fd >= 0)
          close(connection.Fd);
    }

  private:
    struct TConnection
    {
      std::string Source;
      int Fd;
    };
    void Run_()
    {
      while (!FStop)
      {
        std::vector<pollfd> polled;
        for (TConnection& connection : FConnections)
        {
          if (connection.Fd < 0)
            connection.Fd = ConnectLoopbackFrom(connection.Source.c_str(), FPort);
          polled.push_back({connection.Fd, POLLIN, 0});
        }
        poll(polled.data(), polled.size(), 10);
        for (size_t i = 0; i < polled.size(); ++i)
        {
          char byte;
          if (polled[i].fd >= 0 && polled[i].revents != 0 && recv(polled[i].fd, &byte, 1, MSG_DONTWAIT) <= 0)
          {
            close(FConnections[i].Fd);
            FConnections[i].Fd = -1;
          }
        }
      }
    }

    uint16_t FPort;
    std::vector<TConnection> FConnections;
    std::atomic<bool> FStop{false};
    std::thread FThread;
  };

  // True once a fresh connection from the address is closed unanswered: the
  // address holds all the places it may. A connection that is kept instead
  // took a free place; it is let go and the next one tried.
  bool AddressHoldsItsCap(const char* parSource, uint16_t parPort)
  {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until)
    {
      const int fd = ConnectLoopbackFrom(parSource, parPort);
      if (fd < 0)
        return false;
      pollfd polled = {fd, POLLIN, 0};
      char byte;
      const bool refused = poll(&polled, 1, 300) == 1 && recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
      close(fd);
      if (refused)
        return true;
    }
    return false;
  }
}

// Strangers on four addresses hold all 16 places and keep reopening what is
// closed; an administrator from another address, sending the password at
// once, still gets in every time, each time in the place of a stranger.
TEST_F(MainServerTaskTest, StrangersHoldingEveryConsolePlaceDoNotKeepTheAdministratorOut)
{
  StartMms();
  const uint16_t rconPort = FindFreeLowPort();
  ASSERT_NO_FATAL_FAILURE(StartServerWithConsoleUnread("retry=300", rconPort));

  const std::vector<std::string> sources = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  int admitted = 0;
  {
    TStrangers strangers(rconPort, sources);
    for (int attempt = 0; attempt < 8; ++attempt)
    {
      // Every place held by a stranger (four addresses at their cap of four):
      // what the administrator took last time has been taken back.
      for (const std::string& source : sources)
        ASSERT_TRUE(AddressHoldsItsCap(source.c_str(), rconPort)) << source << "\n" << Log();
      TRconClient administrator(rconPort, "127.0.0.9");
      ASSERT_GE(administrator.Fd, 0);
      if (administrator.Auth("pw") != 7)
        continue;
      administrator.Send(9, 2, "no_such_command");
      admitted += administrator.Answer(9) == "Unknown command" ? 1 : 0;
    }
  }
  EXPECT_EQ(admitted, 8);
  // At its end the server writes the counts of lines it left out.
  FServer->Signal(SIGINT);
  EXPECT_EQ(FServer->WaitExit(20s), 0);
  const std::string log = Log();
  for (size_t at = log.find("Rcon connection dropped for a newcomer -> "); at != std::string::npos;
       at = log.find("Rcon connection dropped for a newcomer -> ", at + 1))
  {
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_EQ(line.find("127.0.0.9"), std::string::npos) << line;  // never the administrator
  }
  EXPECT_GE(LoggedEvents(log, "Rcon connection dropped for a newcomer -> ", "Rcon connection dropped for a newcomer"), 8u) << log;
}

namespace
{
  // Closed with a reset: a churn of connections leaves no TIME_WAIT behind to
  // use up its address's ports.
  void CloseWithReset(int parFd)
  {
    const linger now = {1, 0};
    setsockopt(parFd, SOL_SOCKET, SO_LINGER, &now, sizeof(now));
    close(parFd);
  }

  // The parIndex-th address of 127.parNet/16.
  std::string LoopbackSource(int parNet, int parIndex)
  {
    return "127." + std::to_string(parNet) + "." + std::to_string(parIndex / 250) + "." + std::to_string(parIndex % 250 + 1);
  }
}

// Strangers whose connections cost them nothing: a locked-out address
// reconnecting to the console, fresh addresses guessing its password once
// each, idle connections opened and reset on the client port from as many
// addresses, all at once for four seconds. The log grows by about a line a
// second for each kind of line they cause, and what those lines count adds up
// to every connection made.
TEST_F(MainServerTaskTest, StrangersChurningConnectionsGrowTheLogByAFewLinesASecond)
{
  StartMms();
  const uint16_t rconPort = FindFreeLowPort();
  ASSERT_NO_FATAL_FAILURE(StartServerWithConsoleUnread("retry=300,rconwait=1", rconPort));

  std::atomic<size_t> consoleConnections{0}, clientConnections{0};
  ASSERT_NO_FATAL_FAILURE(SendTenWrongPasswords(rconPort, "127.0.0.2"));
  ASSERT_TRUE(WaitForLog("127.0.0.2, locked out for 600 s", 10s)) << Log();
  consoleConnections += 10;

  constexpr int MAX_SOURCES = 60000;
  const size_t before = Log().size();
  const std::optional<uint64_t> dropsBefore = Kovan::Testing::ListenDropsOf(FServer->Pid());
  ASSERT_TRUE(dropsBefore.has_value()) << "the kernel's socket diagnostics could not be read";
  const auto begin = std::chrono::steady_clock::now();
  const auto end = begin + 4s;
  {
    std::vector<std::thread> churners;
    churners.emplace_back([&] {
      while (std::chrono::steady_clock::now() < end)
        if (const int fd = ConnectLoopbackFrom("127.0.0.2", rconPort); fd >= 0)
        {
          ++consoleConnections;
          CloseWithReset(fd);
        }
    });
    churners.emplace_back([&] {
      for (int i = 0; i < MAX_SOURCES && std::chrono::steady_clock::now() < end; ++i)
      {
        TRconClient guesser(rconPort, LoopbackSource(1, i).c_str());
        if (guesser.Fd < 0)
          continue;
        ++consoleConnections;
        guesser.Auth("guess");
      }
    });
    churners.emplace_back([&] {
      for (int i = 0; i < MAX_SOURCES && std::chrono::steady_clock::now() < end; ++i)
        if (const int fd = ConnectLoopbackFrom(LoopbackSource(2, i).c_str(), FServerPort); fd >= 0)
        {
          ++clientConnections;
          CloseWithReset(fd);
        }
    });
    for (std::thread& churner : churners)
      churner.join();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  const double bytesPerSecond = double(Log().size() - before) / seconds;
  std::printf("server log grew by %.0f bytes a second while strangers made %zu console and %zu client connections in %.1f s\n", bytesPerSecond,
              consoleConnections.load(), clientConnections.load(), seconds);
  RecordProperty("log_bytes_per_second", std::to_string(int(bytesPerSecond)));
  // Enough of them that a line each would be hundreds of kB.
  EXPECT_GE(consoleConnections.load(), 500u);
  EXPECT_GE(clientConnections.load(), 500u);
  EXPECT_LE(bytesPerSecond, 4096.0);

  // Each console connection was let in or refused, each client connection
  // accepted and its login rejected once it was reset; the counts of those
  // left out come within about a second. On a loaded machine a listener's
  // full accept queue may drop a connection its maker saw made: only those
  // the server's own listeners dropped (counted by the kernel) may be missing.
  auto console = [this] {
    return LoggedEvents(Log(), "New rcon connection validated -> ", "New rcon connection validated") +
           LoggedEvents(Log(), "Rcon connection refused -> ", "Rcon connection refused");
  };
  auto accepted = [this] { return LoggedEvents(Log(), "New client trying to connect from IP ", "New client trying to connect"); };
  auto rejected = [this] { return LoggedEvents(Log(), "Rejecting pending client with IP ", "Rejecting pending client (reason : "); };
  const auto counted = std::chrono::steady_clock::now() + 20s;
  while ((console() != consoleConnections || accepted() != clientConnections || rejected() != clientConnections) &&
         std::chrono::steady_clock::now() < counted)
    std::this_thread::sleep_for(100ms);
  const std::optional<uint64_t> dropsAfter = Kovan::Testing::ListenDropsOf(FServer->Pid());
  ASSERT_TRUE(dropsAfter.has_value()) << "the kernel's socket diagnostics could not be read";
  const uint64_t dropped = *dropsAfter - *dropsBefore;
  RecordProperty("listen_drops", std::to_string(dropped));
  EXPECT_LE(console(), consoleConnections.load());
  EXPECT_LE(accepted(), clientConnections.load());
  EXPECT_LE(consoleConnections - console() + clientConnections - accepted(), dropped)
    << "console " << console() << " of " << consoleConnections << ", client " << accepted() << " of " << clientConnections;
  EXPECT_EQ(rejected(), accepted());
  EXPECT_NE(Log().find("Rcon connection refused: "), std::string::npos) << "a count alone once the churn stopped";
  FServer->Signal(SIGINT);
  EXPECT_EQ(FServer->WaitExit(20s), 0);
}

namespace
{
  // Strangers sending one wrong password each from a loopback address of its
  // own: parThreads clients at once, each connecting, guessing and waiting for
  // the refusal or the close, over the addresses of parAddress(i) for i below
  // parCount, then again from the first while parCycle holds, until parStop.
  class TGuessers
  {
  public:
    TGuessers(uint16_t parPort, uint32_t parCount, std::function<std::string(uint32_t)> parAddress, bool parCycle, int parThreads = 8)
      : FPort(parPort), FCount(parCount), FAddress(std::move(parAddress)), FCycle(parCycle)
    {
      for (int t = 0; t < parThreads; ++t)
        FThreads.emplace_back([this] { Run_(); });
    }
    ~TGuessers() { Stop(); }
    void Stop()
    {
      FStop = true;
      Join();
    }
    // Once a pass that does not cycle is over.
    void Join()
    {
      for (std::thread& thread : FThreads)
        if (thread.joinable())
          thread.join();
    }
    // Guesses sent, and connections that could not be made.
    uint32_t Sent() const { return FSent; }
    uint32_t Failed() const { return FFailed; }
    bool FirstPassDone() const { return FNext >= FCount; }

  private:
    void Run_()
    {
      while (!FStop)
      {
        const uint32_t i = FNext++;
        if (i >= FCount && !FCycle)
          return;
        const std::string address = FAddress(i % FCount);
        TRconClient guesser(FPort, address.c_str());
        if (guesser.Fd < 0)
        {
          ++FFailed;
          continue;
        }
        guesser.Auth("guess");  // refused, or closed unanswered
        ++FSent;
      }
    }

    uint16_t FPort;
    uint32_t FCount;
    std::function<std::string(uint32_t)> FAddress;
    bool FCycle;
    std::atomic<uint32_t> FNext{0}, FSent{0}, FFailed{0};
    std::atomic<bool> FStop{false};
    std::vector<std::thread> FThreads;
  };

  // 127.B.0.1 onwards, parPerNetwork addresses to a /24 (at most 254).
  std::string GuesserAddress(int parB, uint32_t parPerNetwork, uint32_t parIndex)
  {
    const uint32_t network = parIndex / parPerNetwork;
    return "127." + std::to_string(parB + network / 256) + "." + std::to_string(network % 256) + "." + std::to_string(1 + parIndex % parPerNetwork);
  }
}

// A lock-out outlives the guard's bound on sources: 20,000 other sources (the
// bound is 8,192) failing once each after it leave the locked address refused,
// while an administrator from another address gets in.
TEST_F(MainServerTaskTest, ALockOutOutlivesTwentyThousandOtherSources)
{
  StartMms();
  const uint16_t rconPort = FindFreeLowPort();
  ASSERT_NO_FATAL_FAILURE(StartServerWithConsoleUnread("retry=300,rconwait=1", rconPort));
  ASSERT_NO_FATAL_FAILURE(SendTenWrongPasswords(rconPort, "127.0.0.2"));
  ASSERT_TRUE(WaitForLog("127.0.0.2, locked out for 600 s", 10s)) << Log();

  const uint32_t others = 20000;
  {
    TGuessers guessers(rconPort, others, [](uint32_t i) { return GuesserAddress(16, 254, i); }, false);
    guessers.Join();
    EXPECT_EQ(guessers.Sent(), others);
    EXPECT_EQ(guessers.Failed(), 0u);
  }
  ASSERT_NO_FATAL_FAILURE(ExpectLockedOutButAdministratorGetsIn(rconPort, "127.0.0.2", "127.0.0.3"));
  FServer->Signal(SIGINT);
  EXPECT_EQ(FServer->WaitExit(20s), 0);
}

// Strangers on 6,400 addresses in 800 /24s guess without pause, a hundred times
// the guard's books (shrunk to 64 sources and 64 networks through the test
// settings, so that the proportion of 150,000 addresses to the real 8,192 shows
// in seconds): they reach the lock-out of the networks the guard cannot hold
// apart, and an administrator from an address with no failures, in a network
// with none, logs in and runs a command all the same.
TEST_F(MainServerTaskTest, AnAdministratorWithACleanAddressGetsInWhileStrangersOnManyAddressesGuess)
{
  StartMms();
  const uint16_t rconPort = FindFreeLowPort();
  ASSERT_NO_FATAL_FAILURE(StartServerWithConsoleUnread("retry=300,rconbook=64", rconPort));
  const uint32_t strangers = 6400;
  TGuessers guessers(rconPort, strangers, [](uint32_t i) { return GuesserAddress(32, 8, i); }, true);
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!guessers.FirstPassDone() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(guessers.FirstPassDone());
  ASSERT_TRUE(WaitForLog("Rcon login refused too often from the networks the guard cannot hold apart", 10s)) << guessers.Sent();
  for (const char* address : {"127.250.0.1", "127.250.1.1"})
  {
    TRconClient administrator(rconPort, address);
    ASSERT_GE(administrator.Fd, 0);
    EXPECT_EQ(administrator.Auth("pw"), 7) << address;
    administrator.Send(9, 2, "no_such_command");
    EXPECT_EQ(administrator.Answer(9), "Unknown command") << address;
  }
  guessers.Stop();
  EXPECT_GT(guessers.Sent(), strangers);
  FServer->Signal(SIGINT);
  EXPECT_EQ(FServer->WaitExit(20s), 0);
}

// Out of descriptors, accept fails while the listen socket stays readable: the
// server rests that listener instead of failing on every pass, and takes the
// waiting clients once descriptors are free again. The same for the players'
// listener and the remote console's.
TEST_F(MainServerTaskTest, AcceptanceRestsWhileOutOfDescriptors)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Without a free descriptor the sanitizers' runtime cannot check that memory is
  // readable and reports every type check as a fault: run in a plain build.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  StartMms();
  const uint16_t rconPort = FindFreeLowPort();
  struct TCase
  {
    uint16_t Port;
    std::string Failure;
    std::string Accepted;
  };
  const TCase cases[] = {
    {FServerPort, "Failed to accept new client", "New client trying to connect"},
    {rconPort, "Rcon socket error -> failed to accept new client", "New rcon connection validated"},
  };
  auto Count = [](const std::string& parText, const std::string& parWhat) {
    size_t count = 0;
    for (size_t at = parText.find(parWhat); at != std::string::npos; at = parText.find(parWhat, at + 1))
      ++count;
    return count;
  };
  // A line a second, with the count of those left out.
  auto Accepted = [](const std::string& parText, const std::string& parKind) { return LoggedEvents(parText, parKind + " ", parKind); };
  for (const TCase& c : cases)
  {
    StartServer("retry=300", {"--login", "abc", "--key", "k", "--rcon_port", std::to_string(rconPort), "--rcon_password", "pw"});
    ASSERT_TRUE(FServer->WaitForLine("Connection to match making server validated ", 30s)) << FServer->All();
    const std::string pid = std::to_string(FServer->Pid());
    size_t open = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/" + pid + "/fd"))
      ++open;
    // Room for exactly one more descriptor.
    const std::string limit = std::to_string(open + 1);
    ASSERT_EQ(std::system(("prlimit --pid " + pid + " --nofile=" + limit + ":4096").c_str()), 0);

    std::vector<int> clients;
    for (int i = 0; i < 4; ++i)
    {
      const int client = Kovan::Testing::ConnectLoopback(c.Port);  // into the backlog
      ASSERT_GE(client, 0);
      clients.push_back(client);
    }
    ASSERT_TRUE(FServer->WaitForLine("accepting again in 1 s", 20s)) << FServer->All();
    FServer->WaitForLine("(read everything it logs meanwhile)", 1500ms);
    // Failing on every 25 ms pass would have logged dozens of times by now.
    EXPECT_LE(Count(FServer->All(), c.Failure), 4u) << FServer->All();

    ASSERT_EQ(std::system(("prlimit --pid " + pid + " --nofile=4096:4096").c_str()), 0);
    while (Accepted(FServer->All(), c.Accepted) < clients.size())
      if (!FServer->WaitForLine(c.Accepted, 10s))
        break;
    EXPECT_EQ(Accepted(FServer->All(), c.Accepted), clients.size()) << FServer->All();
    for (int client : clients)
      close(client);
    FServer->Signal(SIGINT);
    EXPECT_EQ(FServer->WaitExit(20s), 0);
  }
}
