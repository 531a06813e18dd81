// The statistics database's host name, as the match-making server hands it, on
// the real server program: pouchdb-server holds the documents, the scripted
// match-making server validates tickets, scripted python3 clients log in, and
// each admitted login has had its statistics read.
// - A preloaded resolver (tests/TestSupport/preload/SilentLookup.c) finds
//   "db.answer.test" at 127.0.0.1 until the test declares its name servers out:
//   an outage that does not say the name is gone leaves logins admitted on the
//   last answer, its refresh failing behind them; "no such name" ends it.
// - "localhost" where the machine has no IPv4 address besides loopback and the
//   hosts file gives localhost 127.0.0.1 only, inside a network namespace of
//   the test's own (tests/tools/ipv6-only-namespace.sh).
// - "stats", found through the resolver's search list over real DNS, inside a
//   namespace whose name server is the test's (tests/tools/search-list-namespace.sh
//   and tests/tools/search_list_dns.py): a failing server behind a list on
//   which one name has no address leaves logins admitted.
#include <gtest/gtest.h>

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport/ServerWithPeers.h"

using namespace std::chrono_literals;

namespace
{
  class StatisticsHostLookupProgramTest : public Kovan::Testing::ServerWithPeersTest
  {
  protected:
    std::string Outcome(const std::string& parName, uint64_t parUser) { return LoginOutcome(parName, parUser); }
  };

  struct TOutage
  {
    const char* Kind;  // the first word of the resolver's outage file
    bool NameGone;
  };
  // Its kind, for the test's name (CTest's too), not its bytes.
  void PrintTo(const TOutage& parOutage, std::ostream* parOut) { *parOut << parOutage.Kind; }

  // The answers of db.answer.test are refreshed after a second.
  class StatisticsNameOutageProgramTest : public StatisticsHostLookupProgramTest, public ::testing::WithParamInterface<TOutage>
  {
  protected:
    void SetUp() override
    {
      ASSERT_NO_FATAL_FAILURE(StatisticsHostLookupProgramTest::SetUp());
      const std::string url = sPouch->Url("stats/");
      FStatsUrl = "http://db.answer.test" + url.substr(url.rfind(':'));
      FStatsUrlFromMms = true;
      const char* sanitizer = std::getenv("ASAN_OPTIONS");
      FServerEnv = {"LD_PRELOAD=" KOV_SILENT_LOOKUP, "KOV_SILENT_LOOKUP_SECONDS=600", "KOV_SILENT_LOOKUP_LOG=" + FScratch.PathOf("lookups.txt"),
                    "KOV_LOOKUP_OUTAGE_FILE=" + FScratch.PathOf("outage"), "KOV_SERVER_TEST_TIMINGS=retry=300,lookupkeep=1000",
                    // The preloaded resolver comes before the sanitizer's runtime.
                    "ASAN_OPTIONS=" + (sanitizer != nullptr ? std::string(sanitizer) + ":" : std::string()) + "verify_asan_link_order=0"};
    }

    // Lookups of the name started so far.
    size_t Lookups() const
    {
      const std::string log = FScratch.Read("lookups.txt");
      size_t count = 0;
      for (size_t at = log.find("lookup db.answer.test\n"); at != std::string::npos; at = log.find("lookup db.answer.test\n", at + 1))
        ++count;
      return count;
    }

    // Whole at once: a file read half-written would be a silent outage.
    void StartOutage(const std::string& parKind)
    {
      FScratch.Write("outage.new", parKind + "\n");
      std::filesystem::rename(FScratch.PathOf("outage.new"), FScratch.PathOf("outage"));
    }
  };
}

// Logins a second apart once the name servers are out: each past the answer's
// refresh age, so each is admitted on the kept answer while refreshes fail
// behind it, until the name is said gone.
TEST_P(StatisticsNameOutageProgramTest, LoginsReadTheirStatisticsOnTheLastAnswerUntilTheNameIsSaidGone)
{
  const TOutage outage = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start(""));
  ASSERT_EQ(Outcome("first", 101), "admitted") << Log();
  const size_t lookupsBefore = Lookups();
  ASSERT_GE(lookupsBefore, 1u) << "the statistics host was not looked up through the preloaded resolver";
  EXPECT_EQ(Log().find("Ignoring KOV_SERVER_TEST_TIMINGS"), std::string::npos) << "the answer's refresh age was not taken";

  StartOutage(outage.Kind);
  std::vector<std::string> outcomes;
  for (const uint64_t user : {102, 104, 106, 107, 108})
  {
    std::this_thread::sleep_for(1100ms);
    outcomes.push_back(Outcome("p" + std::to_string(user), user));
    if (outcomes.back() != "admitted")
      break;
  }
  if (outage.NameGone)
  {
    // At most the login that started the refresh is admitted on the old answer.
    EXPECT_EQ(outcomes.back(), "refused 20") << ::testing::PrintToString(outcomes) << Log();
    EXPECT_LE(outcomes.size(), 2u) << ::testing::PrintToString(outcomes);
  }
  else
  {
    EXPECT_EQ(outcomes, std::vector<std::string>(5, "admitted")) << Log();
    // The kept answer was due for a refresh, which was tried in the outage.
    EXPECT_GT(Lookups(), lookupsBefore) << FScratch.Read("lookups.txt");
  }
  QuitCleanly();
  EXPECT_EQ(Log().find("Failed to get stats for pending client") != std::string::npos, outage.NameGone) << Log();
}

INSTANTIATE_TEST_SUITE_P(Outages, StatisticsNameOutageProgramTest,
                         ::testing::Values(TOutage{"silent", false}, TOutage{"servfail", false}, TOutage{"nxdomain", true}),
                         [](const ::testing::TestParamInfo<TOutage>& parInfo) { return std::string(parInfo.param.Kind); });

namespace
{
  // Runs only inside the namespace the wrapper makes (its own CTest test), which
  // tells it so; pouchdb-server, the peers and the server start in there too.
  class LocalhostStatisticsProgramTest : public StatisticsHostLookupProgramTest
  {
  protected:
    static bool InIpv6OnlyNamespace() { return std::getenv("KOV_TEST_IPV6_ONLY_NAMESPACE") != nullptr; }
    static void SetUpTestSuite()
    {
      if (InIpv6OnlyNamespace())
        StatisticsHostLookupProgramTest::SetUpTestSuite();
    }
    void SetUp() override
    {
      if (!InIpv6OnlyNamespace())
        GTEST_SKIP() << "runs through tests/tools/ipv6-only-namespace.sh";
      StatisticsHostLookupProgramTest::SetUp();
    }
  };
}

TEST_F(LocalhostStatisticsProgramTest, ADatabaseAtLocalhostIsReachedWhereTheSystemFindsNoAddressForIt)
{
  // The namespace is what the test needs: asked for the configured families
  // only, the system's resolver finds nothing for localhost.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const int error = getaddrinfo("localhost", nullptr, &hints, &found);
  if (error == 0)
    freeaddrinfo(found);
  ASSERT_NE(error, 0) << "the namespace leaves localhost to the system's resolver";

  const std::string url = sPouch->Url("stats/");
  FStatsUrl = "http://localhost" + url.substr(url.rfind(':'));
  FStatsUrlFromMms = true;
  ASSERT_NO_FATAL_FAILURE(Start(""));
  EXPECT_EQ(Outcome("a", 101), "admitted") << Log();
  EXPECT_EQ(Outcome("b", 102), "admitted") << Log();
  QuitCleanly();
}

namespace
{
  // Runs only inside the namespace tests/tools/search-list-namespace.sh makes (its
  // own CTest test), where the resolver's search list is "a.example b.example"
  // and its name server is the one this fixture starts on 127.0.0.1:53.
  class SearchListStatisticsProgramTest : public StatisticsHostLookupProgramTest
  {
  protected:
    static bool InSearchListNamespace() { return std::getenv("KOV_TEST_SEARCH_LIST_NAMESPACE") != nullptr; }
    static void SetUpTestSuite()
    {
      if (InSearchListNamespace())
        StatisticsHostLookupProgramTest::SetUpTestSuite();
    }
    void SetUp() override
    {
      if (!InSearchListNamespace())
        GTEST_SKIP() << "runs through tests/tools/search-list-namespace.sh";
      ASSERT_NO_FATAL_FAILURE(StatisticsHostLookupProgramTest::SetUp());
      FDns = std::make_unique<Kovan::Testing::TChildProcess>(std::vector<std::string>{"python3", KOV_SOURCE_DIR "/tests/tools/search_list_dns.py"});
      ASSERT_TRUE(FDns->WaitForLine("\"listening\"", 40s)) << FDns->All();
    }
    void TearDown() override
    {
      StatisticsHostLookupProgramTest::TearDown();
      FDns.reset();
    }

    // The queries of the name and type the name server has had so far.
    size_t Queries(const std::string& parName, int parType)
    {
      std::string line;
      while (FDns->ReadLine(line, 50ms))
      {
      }
      const std::string query = "{\"query\": \"" + parName + "\", \"type\": " + std::to_string(parType) + ",";
      size_t count = 0;
      for (size_t at = FDns->All().find(query); at != std::string::npos; at = FDns->All().find(query, at + 1))
        ++count;
      return count;
    }

    std::unique_ptr<Kovan::Testing::TChildProcess> FDns;
  };
}

// The name servers answer "stats.a.example" with no address and fail for every
// other name: the resolver reports the search for "stats" as "no address" at
// once. Each login comes past the answer's refresh age and the failure's
// wait, so each starts a refresh; every one is admitted on the kept answer.
TEST_F(SearchListStatisticsProgramTest, LoginsAreAdmittedWhileTheServersFailBehindANameWithNoAddress)
{
  constexpr int typeA = 1;
  // The namespace is what the test needs: "stats" is found through the search list.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  ASSERT_EQ(getaddrinfo("stats", nullptr, &hints, &found), 0) << FDns->All();
  const std::string canonical = found->ai_canonname != nullptr ? found->ai_canonname : "";
  freeaddrinfo(found);
  ASSERT_EQ(canonical, "stats.b.example");

  const std::string url = sPouch->Url("stats/");
  FStatsUrl = "http://stats" + url.substr(url.rfind(':'));
  FStatsUrlFromMms = true;
  FServerEnv = {"KOV_SERVER_TEST_TIMINGS=retry=300,lookupkeep=1000"};
  ASSERT_NO_FATAL_FAILURE(Start(""));
  ASSERT_EQ(Outcome("first", 101), "admitted") << Log();
  EXPECT_EQ(Log().find("Ignoring KOV_SERVER_TEST_TIMINGS"), std::string::npos) << "the answer's refresh age was not taken";
  const size_t searchesBefore = Queries("stats.a.example", typeA);
  ASSERT_GE(searchesBefore, 2u) << "the server did not look the name up through the search list\n" << FDns->All();

  FDns->Write("outage\n");
  ASSERT_TRUE(FDns->WaitForLine("\"outage\"", 10s)) << FDns->All();
  // Each wait is longer than the answer's refresh age and the wait after a
  // failed refresh, so each login starts a refresh.
  std::vector<std::string> outcomes;
  for (const uint64_t user : {102, 104, 106, 107, 108, 109})
  {
    std::this_thread::sleep_for(2100ms);
    outcomes.push_back(Outcome("p" + std::to_string(user), user));
  }
  EXPECT_EQ(outcomes, std::vector<std::string>(6, "admitted")) << Log();
  // Searches in the outage, each asking stats.a.example first.
  EXPECT_GE(Queries("stats.a.example", typeA) - searchesBefore, 5u) << FDns->All();
  QuitCleanly();
  EXPECT_EQ(Log().find("Failed to get stats for pending client"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("No address associated with hostname"), std::string::npos) << Log();
}
