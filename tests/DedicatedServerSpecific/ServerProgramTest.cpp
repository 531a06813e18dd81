// Runs the real server program in a scratch directory and checks what an
// operator sees: exit statuses, flag errors and the server log file.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "TestSupport/ChildProcess.h"

namespace
{
  class ServerProgramTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      char pattern[] = "/tmp/serverprogram_XXXXXX";
      FDir = mkdtemp(pattern);
    }
    void TearDown() override { std::filesystem::remove_all(FDir); }

    // The exit status; standard output and error land in FOut and FErr.
    int Run(const std::string& args)
    {
      const std::string command = "cd '" + FDir + "' && '" KOV_SERVER_BINARY "' " + args + " >stdout.txt 2>stderr.txt </dev/null";
      const int status = std::system(command.c_str());
      FOut = Read("stdout.txt");
      FErr = Read("stderr.txt");
      std::filesystem::remove(FDir + "/stdout.txt");
      std::filesystem::remove(FDir + "/stderr.txt");
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string Read(const std::string& name) const
    {
      std::ifstream in(FDir + "/" + name);
      std::stringstream all;
      all << in.rdbuf();
      return all.str();
    }
    bool Exists(const std::string& name) const { return std::filesystem::exists(FDir + "/" + name); }

    std::string FDir, FOut, FErr;
  };
}

TEST_F(ServerProgramTest, PortFlagsOutsideTheirRangeAreRefused)
{
  struct TCase { const char* args; const char* message; };
  const TCase cases[] = {
    {"--port 32768", "Invalid value for --port: 32768. It must be between 0 and 32767 (0 = unset)\n"},
    {"--port=-1", "Invalid value for --port: -1. It must be between 0 and 32767 (0 = unset)\n"},
    {"--listenport 40000", "Invalid value for --listenport: 40000. It must be between 0 and 32767 (0 = unset)\n"},
    {"--portmms 65535", "Invalid value for --portmms: 65535. It must be between 0 and 32767 (0 = unset)\n"},
    {"--rcon_port -5", "Invalid value for --rcon_port: -5. It must be between 0 and 32767 (0 = unset)\n"},
  };
  for (const TCase& c : cases)
  {
    EXPECT_EQ(Run(c.args), 1) << c.args;
    EXPECT_NE(FOut.find(c.message), std::string::npos) << c.args << ": " << FOut;
    EXPECT_FALSE(Exists("serverlog.txt")) << c.args;
  }
  EXPECT_EQ(Run("--no_such_flag"), 1);
  EXPECT_FALSE(Exists("serverlog.txt"));
  EXPECT_EQ(Run("--port notanumber"), 1);
}

TEST_F(ServerProgramTest, SessionSettingsOutsideTheirRangeAreRefused)
{
  struct TCase { const char* args; const char* message; };
  const TCase cases[] = {
    {"--user_timeout_sec 0", "Invalid value for --user_timeout_sec: 0. It must be between 1 and 86400 (seconds)\n"},
    {"--user_timeout_sec=-2", "Invalid value for --user_timeout_sec: -2. It must be between 1 and 86400 (seconds)\n"},
    {"--user_timeout_sec 86401", "Invalid value for --user_timeout_sec: 86401. It must be between 1 and 86400 (seconds)\n"},
    {"--spectator_backlog_kib 7", "Invalid value for --spectator_backlog_kib: 7. It must be between 8 and 1048576 (KiB)\n"},
  };
  for (const TCase& c : cases)
  {
    EXPECT_EQ(Run(c.args), 1) << c.args;
    EXPECT_NE(FOut.find(c.message), std::string::npos) << c.args << ": " << FOut;
    EXPECT_FALSE(Exists("serverlog.txt")) << c.args;
  }
  // The bounds themselves are taken: the server goes on to look for its
  // credentials (and stops there, having none).
  for (const char* args : {"--user_timeout_sec 1", "--user_timeout_sec 86400"})
  {
    EXPECT_EQ(Run(args), 1) << FOut;
    EXPECT_EQ(FOut.find("Invalid value"), std::string::npos) << FOut;
    EXPECT_NE(Read("serverlog.txt").find("Error : login.ini file doesn't exist !!"), std::string::npos) << args;
  }
}

TEST_F(ServerProgramTest, StartsLogsAndStopsInOrder)
{
  { std::ofstream(FDir + "/serverlog.txt") << "a line from an earlier run\n"; }
  EXPECT_EQ(Run("--port 32767 --listenport 0 --rcon_port 0 --slave --forced_game_version 0"), 1);
  const std::string log = Read("serverlog.txt");
  EXPECT_EQ(log.find("earlier run"), std::string::npos);
  // Without credentials and without "login.ini" the main server task stops at once.
  EXPECT_NE(log.find("Error : login.ini file doesn't exist !!"), std::string::npos) << log;
  // Each line of the log also reaches standard output.
  EXPECT_EQ(FOut, log);

  EXPECT_EQ(Run(""), 1);
  EXPECT_EQ(Read("serverlog.txt"), log);  // truncated again, not appended to
}

// A server that cannot run says why on standard error as well as in its log,
// and exits with an error, so that a supervisor does not take it for one that
// stopped cleanly. None of them gets as far as calling the match-making server.
TEST_F(ServerProgramTest, AServerThatCannotRunExitsWithAnErrorAndSaysWhy)
{
  // The client port already taken by another listener.
  const uint16_t taken = Kovan::Testing::FindFreeLowPort();
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(taken);
  ASSERT_EQ(bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  const std::string unusedMms = " --portmms " + std::to_string(Kovan::Testing::FindFreeLowPort());

  struct TCase { std::string args; const char* why; };
  const TCase cases[] = {
    {"", "Error : login.ini file doesn't exist !!\n"},
    {"--login abc", "No login or dedicated key specified, can't connect to match making server\n"},
    {"--login abc --key k --port " + std::to_string(taken), "Failed to bind client socket, you have probably another server running on the same port\n"},
    {"--login abc --key k --port=0", "Failed opening client socket (error : port is invalid)\n"},
  };
  for (const TCase& c : cases)
  {
    EXPECT_EQ(Run(c.args + unusedMms), 1) << c.args << "\n" << FOut;
    EXPECT_NE(FErr.find(c.why), std::string::npos) << c.args << ": " << FErr;
    const std::string log = Read("serverlog.txt");
    EXPECT_NE(log.find(c.why), std::string::npos) << c.args << ": " << log;
    EXPECT_EQ(log.find("Connecting to match making server"), std::string::npos) << c.args << ": " << log;
  }
  close(holder);
}

// A game result or statistics address that no transfer could use is said
// before anything else can stop the server (here a client port it cannot
// open), on standard error and in the log; a usable one is not mentioned. The
// address is read as libcurl reads it (a scheme guessed when there is none, one
// to three slashes after it), and what is said quotes none of what may be a
// password in it.
TEST_F(ServerProgramTest, AnAddressThatCannotWorkIsSaidAtStartUp)
{
  // why: the reason said, "" for libcurl's own verdict (its wording is the
  // library's), nullptr for a usable address; secret: a part of the address
  // said nowhere.
  struct TCase { const char* flag; const char* url; const char* why; const char* secret; };
  const char* result = "game_reporting";
  const char* stats = "override_couchdb_server";
  // Five labels of 60 characters: longer than any name can be.
  std::string longName;
  for (const char label : {'a', 'b', 'c', 'd', 'e'})
    longName += std::string(60, label) + ".";
  const std::string longNameUrl = "http://" + longName + "example/recorddedicatedgame";
  const TCase cases[] = {
    {result, "ftp://results.example.org/recorddedicatedgame", "its scheme is neither http nor https", nullptr},
    // libcurl reads both, but no connection could ever be made.
    {result, "http://rep:Zq8pW@127.0.0.1:0/recorddedicatedgame", "its port is 0", "Zq8pW"},
    {result, longNameUrl.c_str(), "its host name is longer than 253 characters", "aaaaaaaaaa"},
    // libcurl guesses ftp from the host's name.
    {result, "ftp.example.org/recorddedicatedgame", "its scheme is neither http nor https", nullptr},
    {result, "http://:8080/recorddedicatedgame", "", nullptr},
    {result, "''", "it is empty", nullptr},
    // The password's "/" ends the authority: "user:Zq8pW" is a host and a port that is no number.
    {result, "http://user:Zq8pW/x3@results.example.org/recorddedicatedgame", "", "Zq8pW"},
    // A second "@" leaves one in the host, which libcurl refuses.
    {result, "https://user:pa@ss@results.example.org/recorddedicatedgame", "", "ss@"},
    {result, "https://results.example.org/recorddedicatedgame", nullptr, nullptr},
    {result, "http:///results.answer.test:8080/recorddedicatedgame", nullptr, nullptr},
    // Taken as http.
    {result, "results.example.org/recorddedicatedgame", nullptr, nullptr},
    {stats, "http://rep:Zq8pW@127.0.0.1:0/stats/", "its port is 0", "Zq8pW"},
    {stats, "https://rep:S3c@Ii9@db.example.org:5984/stats/", "", "S3c@Ii9"},
    {stats, "ftp://rep:Zq8pW@db.example.org/stats/", "its scheme is neither http nor https", "Zq8pW"},
    // Taken as http, with a user and password.
    {stats, "rep:S3cIi9@db.example.org:5984/stats/", nullptr, "S3cIi9"},
    // Empty, the match-making server's address is used.
    {stats, "''", nullptr, nullptr},
  };
  const std::string unusedMms = " --portmms " + std::to_string(Kovan::Testing::FindFreeLowPort());
  for (const TCase& c : cases)
  {
    const std::string flag = std::string("--") + c.flag;
    EXPECT_EQ(Run("--login abc --key k --port=0 " + flag + " " + c.url + unusedMms), 1) << c.url;
    const std::string log = Read("serverlog.txt");
    if (c.why == nullptr)
    {
      EXPECT_EQ(FErr.find(" cannot be used ("), std::string::npos) << c.url << ": " << FErr;
      EXPECT_EQ(log.find(" cannot be used ("), std::string::npos) << c.url << ": " << log;
    }
    else
    {
      const std::string said = flag + " cannot be used (" + c.why;
      const std::string end = c.flag == result ? "): game results will not be delivered\n"
                                               : "): player statistics cannot be read, so logins will be refused\n";
      for (const std::string& output : {FErr, log})
      {
        // The warning's whole line.
        const size_t at = output.find(said);
        const std::string line = at == std::string::npos ? std::string() : output.substr(at, output.find('\n', at) + 1 - at);
        EXPECT_TRUE(*c.why != '\0' ? line == said + end : line.size() > said.size() + end.size() && line.ends_with(end)) << c.url << ": " << output;
      }
      EXPECT_LT(log.find(said), log.find("Failed opening client socket")) << log;
    }
    for (const std::string& output : {FErr, FOut, log})
    {
      EXPECT_TRUE(c.secret == nullptr || output.find(c.secret) == std::string::npos) << c.url << ": " << output;
    }
  }
}

TEST_F(ServerProgramTest, HelpListsTheFlagsWithTheirTexts)
{
  Run("--helpfull");
  // gflags wraps long help texts: compare with every run of blanks made one blank.
  std::string help;
  for (char c : FOut + FErr)
  {
    const bool blank = c == ' ' || c == '\n' || c == '\t';
    if (!blank || help.empty() || help.back() != ' ')
      help += blank ? ' ' : c;
  }
  const char* texts[] = {
    "Ip for client connection", "Port to listen for client connection",
    "Local port to listen for client connection in case the public port is different from the one on local listen", "MMS server address",
    "MMS server port to connect to", "Force clients to be at a specific version",
    "Allow any client to connect to the server provided they are all at same game version", "Rcon console admin password",
    "Rcon console admin port", "KovNet server login", "KovNet server key", "Chat log filename",
  };
  for (const char* text : texts)
    EXPECT_NE(help.find(text), std::string::npos) << text;
  for (const char* flag : {"-ip ", "-port ", "-listenport ", "-ipmms ", "-portmms ", "-forced_game_version ", "-allow_all_game_version ", "-slave ",
                           "-rcon_password ", "-rcon_port ", "-login ", "-key ", "-chat_log_file ", "-override_couchdb_server ", "-game_reporting "})
    EXPECT_NE(help.find(flag), std::string::npos) << flag;
  // The back end's defaults stay on this machine.
  EXPECT_NE(help.find("default: \"127.0.0.1\""), std::string::npos);
  EXPECT_NE(help.find("default: \"https://127.0.0.1:10281/recorddedicatedgame\""), std::string::npos);
}
