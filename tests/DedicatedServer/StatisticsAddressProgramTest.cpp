// The statistics database's address, with a user and password in it, in the
// forms libcurl reads, on the real server program: pouchdb-server holds the
// documents, the scripted match-making server hands the address (or the
// override flag names it), scripted python3 clients log in. Whatever form it
// takes, no piece of its password reaches the log, standard output or standard
// error, and logins read their statistics wherever libcurl can use the address.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "TestSupport/ServerWithPeers.h"
#include "TestSupport/Tracer.h"

namespace
{
  struct TStatsAddress
  {
    std::string Name;    // the case's, for test lists
    std::string Prefix;  // before "127.0.0.1:PORT/stats/"
    std::string Pieces;  // its password's pieces (space-separated), said nowhere
    bool FromMms;        // handed by the match-making server, else the override flag
    std::string Said;    // the line that names the source, "%W" where "127.0.0.1:PORT/stats/" goes
    std::string Login;   // what a login with statistics gets
  };
  void PrintTo(const TStatsAddress& parCase, std::ostream* parOut) { *parOut << parCase.Name; }

  class StatisticsAddressProgramTest : public Kovan::Testing::ServerWithPeersTest, public ::testing::WithParamInterface<TStatsAddress>
  {
  protected:
    // Users the database knows, so that a login with their passwords reads as any.
    static void SetUpTestSuite()
    {
      ServerWithPeersTest::SetUpTestSuite();
      for (const auto& [name, password] : {std::pair<const char*, const char*>{"rep", "S3cIi9"}, {"esc", "S3c@Kz9/Mz9"}})
        sPouchReady = sPouchReady && Kovan::Testing::JsonRequest("PUT", sPouch->Url(std::string("_users/org.couchdb.user:") + name),
                                                                 std::string(R"({"name": ")") + name + R"(", "password": ")" + password +
                                                                   R"(", "roles": [], "type": "user"})")
                                         .Status == 201;
    }
  };

  // A password holding an "@" that libcurl does not take as the end of the user
  // and password: libcurl reads the password's rest as host, port and path (or
  // an e-mail user's domain as the host), so the address shows its scheme only,
  // whichever way it comes in.
  std::vector<TStatsAddress> AtInThePassword_()
  {
    struct TForm
    {
      const char* Name;
      const char* Prefix;
      const char* Pieces;
      const char* Shown;
    } forms[] = {
      {"Slash", "http://rep:S3c@Kk9/Mm9@", "S3c Kk9 Mm9", "http:(not shown)"},
      {"SlashHttps", "https://rep:S3c@Ks9/Ms9@", "S3c Ks9 Ms9", "https:(not shown)"},
      {"SlashCapitalScheme", "HTTP://rep:S3c@Ku9/Mu9@", "S3c Ku9 Mu9", "http:(not shown)"},
      {"SlashThreeSlashes", "http:///rep:S3c@Kt9/Mt9@", "S3c Kt9 Mt9", "http:(not shown)"},
      {"SlashNoScheme", "rep:S3c@Kn9/Mn9@", "S3c Kn9 Mn9", "(not shown)"},
      {"PortAndSlash", "http://rep:S3c@Kp9:4321/Mp9@", "S3c Kp9 :4321 Mp9", "http:(not shown)"},
      {"Query", "http://rep:S3c@Kq9?Mq9@", "S3c Kq9 Mq9", "http:(not shown)"},
      {"Fragment", "http://rep:S3c@Kh9#Mh9@", "S3c Kh9 Mh9", "http:(not shown)"},
      {"MailUser", "http://ops@Ke9.example:31337/Me9@", "Ke9 :31337 Me9", "http:(not shown)"},
    };
    std::vector<TStatsAddress> cases;
    for (const TForm& form : forms)
    {
      const std::string shown = form.Shown;
      cases.push_back({std::string("AtInThePassword") + form.Name + "Flag", form.Prefix, form.Pieces, false,
                       "Using " + shown + " as CouchDB stats source", "refused 20"});
      // From the match-making server, an address that does not open with its
      // scheme is refused, shown all the same.
      const std::string said = shown[0] == '('
                                 ? "Refusing CouchDB stats source " + shown + " received from match making server (reason : it does not open with http:// or https://)"
                                 : "Stats URL for game " + shown + "\n";
      cases.push_back({std::string("AtInThePassword") + form.Name + "Mms", form.Prefix, form.Pieces, true, said, "refused 20"});
    }
    // Escaped, the same password reads, works and shows its host.
    for (const bool fromMms : {false, true})
      cases.push_back({std::string("AtInThePasswordEscaped") + (fromMms ? "Mms" : "Flag"), "http://esc:S3c%40Kz9%2FMz9@", "S3c Kz9 Mz9", fromMms,
                       "Using http://***@%W as CouchDB stats source", "admitted"});
    return cases;
  }
}

TEST_P(StatisticsAddressProgramTest, ItsPasswordIsNeverShownAndLoginsReadTheirStatisticsWhereLibcurlCanUseIt)
{
  const TStatsAddress address = GetParam();
  const std::string url = sPouch->Url("stats/");
  const std::string where = url.substr(url.find("://") + 3);  // "127.0.0.1:PORT/stats/"
  FStatsUrl = address.Prefix + where;
  FStatsUrlFromMms = address.FromMms;
  FServerStandardErrorCaptured = true;
  ASSERT_NO_FATAL_FAILURE(Start(""));
  std::string said = address.Said;
  if (said.find("%W") != std::string::npos)
    said.replace(said.find("%W"), 2, where);
  EXPECT_NE(Log().find(said), std::string::npos) << Log();
  EXPECT_EQ(LoginOutcome("first", 101), address.Login) << Log();
  QuitCleanly();
  std::istringstream pieces(address.Pieces);
  for (std::string piece; pieces >> piece;)
  {
    EXPECT_EQ(Log().find(piece), std::string::npos) << piece << "\n" << Log();
    EXPECT_EQ(FServer->All().find(piece), std::string::npos) << piece << "\n" << FServer->All();
  }
}

INSTANTIATE_TEST_SUITE_P(
  Forms, StatisticsAddressProgramTest,
  ::testing::Values(
    // No scheme: libcurl takes it as http, with "rep:S3cIi9" its user and password.
    TStatsAddress{"NoScheme", "rep:S3cIi9@", "S3cIi9", false, "Using http://***@%W as CouchDB stats source", "admitted"},
    // A third slash after the scheme.
    TStatsAddress{"ThreeSlashes", "http:///rep:S3cIi9@", "S3cIi9", true, "Using http://***@%W as CouchDB stats source", "admitted"},
    TStatsAddress{"ThreeSlashesSaid", "http:///rep:S3cIi9@", "S3cIi9", true, "Stats URL for game http://***@%W\n", "admitted"},
    // One slash: refused from the match-making server (statistics are off, so
    // logins are refused), shown all the same as libcurl reads it.
    TStatsAddress{"OneSlash", "http:/rep:S3cIi9@", "S3cIi9", true,
                  "Refusing CouchDB stats source http://***@%W received from match making server (reason : it does not open with http:// or "
                  "https://), statistics are off",
                  "refused 20"},
    // A password holding "/" after an empty or numeric head: libcurl reads the
    // user as the host, the head as a port and the rest as a path, so the
    // address never works; shown as its scheme only.
    TStatsAddress{"SlashAfterEmptyHead", "http://localhost:/S3cQq9@", "S3cQq9", true, "Using http:(not shown) as CouchDB stats source", "refused 20"},
    TStatsAddress{"SlashAfterNumericHead", "http://localhost:31337/S3cQq9@", "S3cQq9 :31337", false, "Using http:(not shown) as CouchDB stats source",
                  "refused 20"},
    // A form libcurl cannot read (a second "@"): nothing but its scheme.
    TStatsAddress{"Unreadable", "http://rep:S3c@Ii9@", "S3c@Ii9", false, "Using http:(not shown) as CouchDB stats source", "refused 20"}),
  [](const ::testing::TestParamInfo<TStatsAddress>& parInfo) { return parInfo.param.Name; });

INSTANTIATE_TEST_SUITE_P(AtInThePassword, StatisticsAddressProgramTest, ::testing::ValuesIn(AtInThePassword_()),
                         [](const ::testing::TestParamInfo<TStatsAddress>& parInfo) { return parInfo.param.Name; });

namespace
{
  // A process's state letter ('T': stopped) and parent, from /proc; false once
  // it is gone.
  bool ProcessState_(int parPid, char& outState, int& outParent)
  {
    std::ifstream file("/proc/" + std::to_string(parPid) + "/stat");
    std::string stat;
    if (!std::getline(file, stat))
      return false;
    // The command's name may hold spaces and parentheses: the fields follow its last ")".
    std::istringstream fields(stat.substr(std::min(stat.rfind(')') + 1, stat.size())));
    return bool(fields >> outState >> outParent);
  }

  std::vector<int> ChildrenOf_(int parParent)
  {
    std::vector<int> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc"))
    {
      const std::string name = entry.path().filename().string();
      char state = 0;
      int parent = 0;
      if (name.find_first_not_of("0123456789") == std::string::npos && ProcessState_(std::stoi(name), state, parent) && parent == parParent)
        children.push_back(std::stoi(name));
    }
    return children;
  }

  // What each of the process's descriptors names that is a socket.
  std::vector<std::string> SocketsOf_(int parPid)
  {
    std::vector<std::string> sockets;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(parPid) + "/fd", error))
    {
      const std::string named = std::filesystem::read_symlink(entry.path(), error).string();
      if (named.rfind("socket:", 0) == 0)
        sockets.push_back(entry.path().filename().string() + " " + named);
    }
    return sockets;
  }

  // The server's reading or checking child, with its _exit slowed for a minute
  // (long enough for a busy machine to find the child on its way out; its bound,
  // 5 s, ends it first).
  class StatisticsAddressStopProgramTest : public Kovan::Testing::ServerWithPeersTest, public ::testing::WithParamInterface<bool>
  {
  protected:
    void SetUp() override
    {
      ASSERT_NO_FATAL_FAILURE(Kovan::Testing::ServerWithPeersTest::SetUp());
      const char* sanitizer = std::getenv("ASAN_OPTIONS");
      // The preloaded library comes before the sanitizer's runtime.
      FServerEnv = {"LD_PRELOAD=" KOV_SLOW_CHILD_EXIT, "KOV_SLOW_CHILD_EXIT_MS=60000",
                    "ASAN_OPTIONS=" + (sanitizer != nullptr ? std::string(sanitizer) + ":" : std::string()) + "verify_asan_link_order=0"};
      FStatsUrlFromMms = true;
    }

    // Holds the child on its way out, stopped or traced by a debugger whose
    // time is up after a minute.
    void Hold(int parChild, bool parTraced)
    {
      using namespace std::chrono_literals;
      if (parTraced)
      {
        FTracer = std::make_unique<Kovan::Testing::TTracer>(parChild, 60s);
        if (!FTracer->Holds())
          GTEST_SKIP() << FTracer->Why();
      }
      else
        ASSERT_EQ(kill(parChild, SIGSTOP), 0);
      char state = 0;
      int parent = 0;
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (ProcessState_(parChild, state, parent) && state != 'T' && state != 't' && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
      ASSERT_TRUE(state == 'T' || state == 't') << state;
    }

    std::unique_ptr<Kovan::Testing::TTracer> FTracer;
  };
}

// The child that read a log line's address has answered and is held on its way
// out, stopped from outside or traced by a debugger: it holds none of the
// server's sockets, and the orderly stop still ends, within the child's bound,
// with every address line written.
TEST_P(StatisticsAddressStopProgramTest, AHeldChildThatHasAnsweredHoldsUpNoStopNorAnySocket)
{
  using namespace std::chrono_literals;
  const std::string url = sPouch->Url("stats/");
  // No result address: its start-up check would be a child of its own, and a slow one.
  ASSERT_NO_FATAL_FAILURE(Start("", "", {}, "", {"--game_reporting="}));
  // The line is written once the child has answered; it is then on its way out.
  const std::vector<int> children = ChildrenOf_(FServer->Pid());
  ASSERT_EQ(children.size(), 1u) << "the child reading the address had already ended";
  const int child = children.front();
  ASSERT_NO_FATAL_FAILURE(Hold(child, GetParam()));
  if (IsSkipped())
    return;
  EXPECT_EQ(SocketsOf_(child), std::vector<std::string>());
  EXPECT_FALSE(SocketsOf_(FServer->Pid()).empty()) << "the server holds no socket to compare with";

  FServer->Signal(SIGINT);
  EXPECT_EQ(Kovan::Testing::WaitForExit(*FServer, 10s), 0) << FServer->All();
  EXPECT_NE(Log().find("Stats URL for game " + url + "\n"), std::string::npos) << Log();
  EXPECT_NE(Log().find("Using " + url + " as CouchDB stats source"), std::string::npos) << Log();
}

INSTANTIATE_TEST_SUITE_P(Holds, StatisticsAddressStopProgramTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& parInfo) { return parInfo.param ? "Traced" : "Stopped"; });

// The start-up check's child of the result address, traced by a debugger on
// its way out, delays the start by its bound and no more: the server goes on
// to the match-making server while the debugger still holds the child.
TEST_F(StatisticsAddressStopProgramTest, AStartUpCheckHeldByADebuggerDelaysTheStartByItsBoundOnly)
{
  using namespace std::chrono_literals;
  auto attached = std::chrono::steady_clock::time_point();
  FServerStarted = [&](pid_t parServer) {
    std::vector<int> children;
    // A busy machine may take seconds to start the server; the child then
    // waits a minute on its way out.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while ((children = ChildrenOf_(parServer)).empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(children.size(), 1u) << "no start-up check's child was seen";
    ASSERT_NO_FATAL_FAILURE(Hold(children.front(), true));
    if (IsSkipped())
      return;
    attached = std::chrono::steady_clock::now();
    ASSERT_TRUE(FMms->WaitForLine("\"event\": \"init\"", 30s)) << FMms->All();
    const auto delay = std::chrono::steady_clock::now() - attached;
    EXPECT_LT(delay, 10s) << std::chrono::duration_cast<std::chrono::milliseconds>(delay).count() << " ms";
    EXPECT_TRUE(FTracer->StillHolding()) << "the start waited for the debugger";
  };
  ASSERT_NO_FATAL_FAILURE(Start("", "", {}, "", {"--game_reporting=http://127.0.0.1:9/recorddedicatedgame"}));
  QuitCleanly();
}
