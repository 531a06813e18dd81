// The real server program with its peers over loopback, for tests of what
// clients see: pouchdb-server holding players' statistics documents (one per
// test suite), the scripted match-making server, the server in a scratch
// directory with a "variables.ini", and the scripted python3 client host
// (tools/peers/kovan_client.py drive), whose JSON event lines the test reads;
// the npm remote-console client for the server's console.
#pragma once
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport/ChildProcess.h"
#include "TestSupport/PouchDbServer.h"
#include "TestSupport/ScratchDirectory.h"

namespace Kovan::Testing
{
  // A 128-byte ticket as hex, different per seed.
  inline std::string TicketHex(int parSeed)
  {
    std::string hex;
    const char* digits = "0123456789abcdef";
    for (int i = 0; i < 128; ++i)
    {
      const int byte = (i * 7 + parSeed) & 0xFF;
      hex += digits[byte >> 4];
      hex += digits[byte & 15];
    }
    return hex;
  }

  // The server's exit status once it ends by itself, its output read meanwhile;
  // -1 when it is still running after the limit.
  inline int WaitForExit(TChildProcess& parServer, std::chrono::seconds parLimit)
  {
    const auto deadline = std::chrono::steady_clock::now() + parLimit;
    int status = -1;
    std::string line;
    while (std::chrono::steady_clock::now() < deadline && parServer.Pid() > 0)
    {
      while (parServer.ReadLine(line, std::chrono::milliseconds(20)))
      {
      }
      status = parServer.WaitExit(std::chrono::milliseconds(5));
    }
    return status;
  }

  class ServerWithPeersTest : public ::testing::Test
  {
  protected:
    // Statistics documents: users 101-102, 104 and 106-112 have both (generic and
    // game 25); 103 lacks the game's; 110 has a team.
    static void SetUpTestSuite()
    {
      sPouch = new TPouchDbServer({"stats"});
      if (!sPouch->Ready())
        return;
      auto put = [](const std::string& parDocument, const std::string& parBody) {
        return JsonRequest("PUT", sPouch->Url("stats/" + parDocument), parBody).Status == 201;
      };
      const std::map<int, std::string> names = {{101, "Alice"}, {102, "Bob"},   {103, "Carol"}, {104, "Dave"},  {106, "Erin"}, {107, "Frank"},
                                                {108, "Grace"}, {109, "Heidi"}, {110, "Ivan"},  {111, "Judy"}, {112, "Mallory"}};
      bool ready = true;
      for (const auto& [id, name] : names)
      {
        ready = ready && put("u0_" + std::to_string(id), "{\"@name\": \"" + name + "\"}");
        if (id == 110)
          ready = ready && put("u25_110", R"({"@level": "3", "active_team": "72057594037928013"})");
        else if (id != 103)
          ready = ready && put("u25_" + std::to_string(id), "{\"@level\": \"3\", \"ELO\": \"16" + std::to_string(id % 100) + "\"}");
      }
      // 110 plays in team 72057594037928013 (a team-kind id), whose document names it.
      sPouchReady = ready && put("t72057594037928013", R"({"name": "Knights"})");
    }
    static void TearDownTestSuite()
    {
      delete sPouch;
      sPouch = nullptr;
    }

    void SetUp() override
    {
      ASSERT_TRUE(sPouchReady) << "pouchdb-server did not start or take the documents (run tools/install-deps.sh)";
      FServerPort = FindFreeLowPort();
      ASSERT_NE(FServerPort, 0);
    }
    void TearDown() override
    {
      FClients.reset();
      FServer.reset();
      FMms.reset();
    }

    // The match-making server, then the server on it with these variables and
    // session settings; returns once the link is ready and clients can connect.
    void Start(const std::string& parVariables, const std::string& parSessionSettings = "", const std::vector<std::string>& parMmsOptions = {},
               const std::string& parAdmins = "", const std::vector<std::string>& parServerOptions = {})
    {
      using namespace std::chrono_literals;
      FScratch.Write("variables.ini", parVariables);
      FScratch.Write("admins.ini", parAdmins);
      const uint16_t mmsPort = FindFreeLowPort();
      const std::string stats = FStatsUrl.empty() ? sPouch->Url("stats/") : FStatsUrl;
      std::vector<std::string> mms = {"python3", KOV_SOURCE_DIR "/tools/peers/mms_server.py", "--port", std::to_string(mmsPort)};
      if (FStatsUrlFromMms)
        mms.insert(mms.end(), {"--game-info", R"({"StatsURL": ")" + stats + "\"}"});
      mms.insert(mms.end(), parMmsOptions.begin(), parMmsOptions.end());
      FMms = std::make_unique<TChildProcess>(mms);
      ASSERT_TRUE(FMms->WaitForLine("\"listening\"", 40s)) << FMms->All();
      std::vector<std::string> env = {"KOV_SERVER_TEST_TIMINGS=retry=300"};
      if (!parSessionSettings.empty())
        env.push_back("KOV_SESSION_TEST_SETTINGS=" + parSessionSettings);
      env.insert(env.end(), FServerEnv.begin(), FServerEnv.end());
      std::vector<std::string> server = {KOV_SERVER_BINARY, "--port", std::to_string(FServerPort), "--portmms", std::to_string(mmsPort), "--login", "abc",
                                         "--key", "k"};
      if (!FStatsUrlFromMms)
        server.insert(server.end(), {"--override_couchdb_server", stats});
      server.insert(server.end(), parServerOptions.begin(), parServerOptions.end());
      // In the child, standard output is the capture pipe by the time its
      // standard error is set: both are read as one.
      std::vector<std::pair<int, int>> descriptors;
      if (FServerStandardErrorCaptured)
        descriptors.emplace_back(STDOUT_FILENO, STDERR_FILENO);
      FServer = std::make_unique<TChildProcess>(server, FDir, true, env, FServerDescriptorLimit.rlim_max != 0 ? &FServerDescriptorLimit : nullptr,
                                                descriptors);
      if (FServerStarted)
      {
        ASSERT_NO_FATAL_FAILURE(FServerStarted(FServer->Pid()));
      }
      // The statistics source, taken or refused.
      ASSERT_TRUE(FServer->WaitForLine("CouchDB stats source", 40s)) << FServer->All();
      FClients = std::make_unique<TChildProcess>(
        std::vector<std::string>{"python3", KOV_SOURCE_DIR "/tools/peers/kovan_client.py", "drive", "127.0.0.1", std::to_string(FServerPort)});
      // A busy machine (the whole suite at once) may take seconds to start python.
      ASSERT_TRUE(FClients->WaitForLine("\"event\": \"ready\"", 60s)) << FClients->All();
    }

    void Client(const std::string& parJson) { FClients->Write(parJson + "\n"); }
    void Connect(const std::string& parName)
    {
      using namespace std::chrono_literals;
      Client(R"({"cmd": "connect", "name": ")" + parName + "\"}");
      ASSERT_TRUE(FClients->WaitForLine("\"event\": \"connected\", \"local_port\"", 30s)) << FClients->All();
    }
    void Init(const std::string& parName, uint64_t parUser, const std::string& parExtra = "")
    {
      Client(R"({"cmd": "init", "name": ")" + parName + R"(", "user": )" + std::to_string(parUser) + R"(, "ticket": ")" +
             TicketHex(int(parUser)) + "\"" + parExtra + "}");
    }
    void Command(const std::string& parName, const std::string& parLine)
    {
      Client(R"({"cmd": "command", "name": ")" + parName + R"(", "line": ")" + parLine + "\"}");
    }
    // Connects a client and sends its init message.
    void LogIn(const std::string& parName, uint64_t parUser, const std::string& parExtra)
    {
      Connect(parName);
      Init(parName, parUser, parExtra);
    }
    // Connects and logs in a player, returning once it has been told it joined.
    void Join(const std::string& parName, uint64_t parUser, const std::string& parExtra = R"(, "version": "1.0")")
    {
      LogIn(parName, parUser, parExtra);
      Until({"\"message\": 1", "\"user_id\": " + std::to_string(parUser) + ",", "\"name\": \"" + parName + "\""});
    }

    // Every event line of the clients up to (and with) the first that holds all
    // the texts; empty (and a failure) when none came in time.
    std::vector<std::string> Until(const std::vector<std::string>& parTexts,
                                   std::chrono::milliseconds parLimit = std::chrono::milliseconds(30000))
    {
      std::vector<std::string> lines;
      const auto deadline = std::chrono::steady_clock::now() + parLimit;
      std::string line;
      while (std::chrono::steady_clock::now() < deadline)
      {
        if (!FClients->ReadLine(line, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())))
          break;
        lines.push_back(line);
        bool all = true;
        for (const std::string& text : parTexts)
          all = all && line.find(text) != std::string::npos;
        if (all)
          return lines;
      }
      std::string wanted;
      for (const std::string& text : parTexts)
        wanted += " " + text;
      ADD_FAILURE() << "no event with" << wanted << "\n" << FClients->All();
      return {};
    }
    // Logs a player in: "admitted" once it is told it joined (and then closes
    // it, so that it holds no seat), "refused <reason>", or "" when neither came.
    std::string LoginOutcome(const std::string& parName, uint64_t parUser)
    {
      using namespace std::chrono_literals;
      LogIn(parName, parUser, R"(, "version": "1.0")");
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      std::string line;
      while (FClients->ReadLine(line, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())))
      {
        if (line.find("\"name\": \"" + parName + "\"") == std::string::npos)
          continue;
        if (line.find("\"channel\": 199") != std::string::npos)
          return "refused " + JsonField(line, "data");
        if (line.find("\"message\": 1,") != std::string::npos && line.find("\"user_id\": " + std::to_string(parUser) + ",") != std::string::npos)
        {
          Client(R"({"cmd": "close", "name": ")" + parName + "\"}");
          return "admitted";
        }
      }
      ADD_FAILURE() << parName << " was neither admitted nor refused\n" << FClients->All();
      return "";
    }
    // The reason code a client received on 199.
    std::string Rejection(const std::string& parName)
    {
      const std::vector<std::string> lines = Until({"\"channel\": 199", "\"name\": \"" + parName + "\""});
      return lines.empty() ? "<none>" : JsonField(lines.back(), "data");
    }

    // One session of the npm remote-console client on parRconPort (password
    // "pw"): its JSON lines up to DONE.
    std::vector<std::string> Console(uint16_t parRconPort, const std::vector<std::string>& parCommands)
    {
      using namespace std::chrono_literals;
      std::vector<std::string> args = {"node", KOV_SOURCE_DIR "/tests/ServerTools/rcon_client.js", std::to_string(parRconPort), "pw"};
      args.insert(args.end(), parCommands.begin(), parCommands.end());
      TChildProcess client(args, std::string(), true, {"NODE_PATH=" KOV_SOURCE_DIR "/tools/npm/node_modules"});
      std::vector<std::string> lines;
      std::string line;
      while (client.ReadLine(line, 60s) && line != "DONE")
        lines.push_back(line);
      EXPECT_EQ(line, "DONE") << client.All();
      return lines;
    }

    // Quits the server (twice if a game keeps it) and expects a clean exit, sanitizers included.
    void QuitCleanly()
    {
      using namespace std::chrono_literals;
      FServer->Signal(SIGINT);
      // Its output is read meanwhile, so a full pipe never holds it up. Once the
      // first request is seen, a second one ends a game at once.
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      int status = -1;
      bool secondSent = false;
      std::string line;
      while (std::chrono::steady_clock::now() < deadline)
      {
        // Every line that came, then a look at the process: a line per look
        // would take seconds for a server that drops a thousand logins.
        while (std::chrono::steady_clock::now() < deadline && FServer->ReadLine(line, 20ms))
          if (!secondSent && line.find("Server will exit as soon as possible.") != std::string::npos)
          {
            FServer->Signal(SIGINT);
            secondSent = true;
          }
        status = FServer->WaitExit(5ms);
        if (FServer->Pid() <= 0)
          break;
      }
      EXPECT_EQ(status, 0) << FServer->All();
    }
    std::string Log() const { return FScratch.Read("serverlog.txt"); }

    static inline TPouchDbServer* sPouch = nullptr;
    static inline bool sPouchReady = false;
    TScratchDirectory FScratch{"serverpeers"};
    const std::string FDir = FScratch.Path();
    uint16_t FServerPort = 0;
    // A fixture with a statistics database of its own names it here (set before
    // Start), and may add "NAME=value" entries to the server's environment.
    std::string FStatsUrl;
    // The statistics URL reaches the server as the match-making server hands it
    // (its game information), not through the override flag.
    bool FStatsUrlFromMms = false;
    std::vector<std::string> FServerEnv;
    // The server's RLIMIT_NOFILE when set (a zero hard limit: the test's own).
    rlimit FServerDescriptorLimit = {};
    // The server's standard error is read with its output (FServer->All()).
    bool FServerStandardErrorCaptured = false;
    // Run by Start once the server process is there, before any of its lines.
    std::function<void(pid_t parServer)> FServerStarted;
    std::unique_ptr<TChildProcess> FMms;
    std::unique_ptr<TChildProcess> FServer;
    std::unique_ptr<TChildProcess> FClients;
  };
}
