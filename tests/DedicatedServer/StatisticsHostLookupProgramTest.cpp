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
//   which one name has no address leaves logins admitted. There too, a host
//   with an IPv4 address only, asked through the list or by a name with a dot
//   ("db.example", no final dot), whose servers fail for IPv4 while saying it
//   has no IPv6 address: logins stay admitted until every family says the
//   name is gone. And a host
//   found under the last domain of a search list of more than six domains, or
//   of more than 256 bytes, or under a domain written with a leading dot,
//   which moves while the first of its three servers fails: logins go to its
//   new address.
#include <gtest/gtest.h>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>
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
  constexpr int TYPE_A_ = 1;

  // Runs only inside the namespace tests/tools/search-list-namespace.sh makes (its
  // own CTest test), where the resolver's search list is "a.example b.example"
  // and its name server is the one this fixture starts on 127.0.0.1:53.
  class SearchListStatisticsProgramTest : public StatisticsHostLookupProgramTest
  {
  protected:
    // Only in the mount namespace the wrapper made, as it names it: the tests
    // rewrite /etc/resolv.conf, which must be the wrapper's copy bound over it.
    // The wrapper becomes this program, so the process that started it is
    // outside that namespace; a name copied by hand into the variable of a
    // shell that shares its namespace is not taken.
    static bool InSearchListNamespace()
    {
      const char* made = std::getenv("KOV_TEST_SEARCH_LIST_NAMESPACE");
      std::error_code error;
      const std::filesystem::path own = std::filesystem::read_symlink("/proc/self/ns/mnt", error);
      if (made == nullptr || error || own.string() != made)
        return false;
      const std::filesystem::path starter = std::filesystem::read_symlink("/proc/" + std::to_string(getppid()) + "/ns/mnt", error);
      return !error && starter != own;
    }
    static void SetUpTestSuite()
    {
      if (InSearchListNamespace())
        StatisticsHostLookupProgramTest::SetUpTestSuite();
    }
    void SetUp() override
    {
      if (!InSearchListNamespace())
        GTEST_SKIP() << "runs only in the mount namespace tests/tools/search-list-namespace.sh makes and names (it rewrites /etc/resolv.conf)";
      ASSERT_NO_FATAL_FAILURE(StatisticsHostLookupProgramTest::SetUp());
      std::vector<std::string> dns{"python3", KOV_SOURCE_DIR "/tests/tools/search_list_dns.py"};
      dns.insert(dns.end(), FDnsOptions.begin(), FDnsOptions.end());
      FDns = std::make_unique<Kovan::Testing::TChildProcess>(dns);
      ASSERT_TRUE(FDns->WaitForLine("\"listening\"", 40s)) << FDns->All();
    }
    void TearDown() override
    {
      StatisticsHostLookupProgramTest::TearDown();
      FDns.reset();
    }

    // The server's statistics URL at parHost, the database's port.
    void StatsAt(const std::string& parHost)
    {
      const std::string url = sPouch->Url("stats/");
      FStatsUrl = "http://" + parHost + url.substr(url.rfind(':'));
      FStatsUrlFromMms = true;
    }

    // The name the system's resolver finds parName's IPv4 address under;
    // "(not found)" when it finds none.
    static std::string FoundUnder(const std::string& parName)
    {
      addrinfo hints{};
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_CANONNAME;
      addrinfo* found = nullptr;
      if (getaddrinfo(parName.c_str(), nullptr, &hints, &found) != 0)
        return "(not found)";
      const std::string canonical = found->ai_canonname != nullptr ? found->ai_canonname : "";
      freeaddrinfo(found);
      return canonical;
    }

    // Switches the name server's later answers to parMode (see search_list_dns.py).
    void Answer(const std::string& parMode)
    {
      FDns->Write(parMode + "\n");
      ASSERT_TRUE(FDns->WaitForLine("{\"mode\": \"" + parMode + "\"}", 10s)) << FDns->All();
    }

    // The queries of the name and type the name server has had so far, only
    // those it answered so when parAnswer is given.
    size_t Queries(const std::string& parName, int parType, const std::string& parAnswer = "")
    {
      std::string line;
      while (FDns->ReadLine(line, 50ms))
      {
      }
      std::string query = "{\"query\": \"" + parName + "\", \"type\": " + std::to_string(parType) + ",";
      if (!parAnswer.empty())
        query += " \"answer\": \"" + parAnswer + "\"}";
      size_t count = 0;
      for (size_t at = FDns->All().find(query); at != std::string::npos; at = FDns->All().find(query, at + 1))
        ++count;
      return count;
    }

    // True once the name server has had no query for parQuiet (the lookups it
    // saw are done with it); false when it never was within half a minute.
    bool QuietFor(std::chrono::milliseconds parQuiet)
    {
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      std::string line;
      while (std::chrono::steady_clock::now() < deadline)
        if (!FDns->ReadLine(line, parQuiet))
          return true;
      return false;
    }

    // Logs players in one after another until parEnough holds (asked before
    // each), a login is not admitted, or a minute has passed; their outcomes.
    // No login waits for another: refreshes come as soon as the server's waits
    // let them, however slow the machine.
    template <typename TEnough> std::vector<std::string> LoginsUntil(TEnough parEnough)
    {
      static constexpr uint64_t users[] = {102, 104, 106, 107, 108, 109, 111, 112};
      std::vector<std::string> outcomes;
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (!parEnough() && std::chrono::steady_clock::now() < deadline)
      {
        const uint64_t user = users[FLogins % std::size(users)];
        outcomes.push_back(Outcome("p" + std::to_string(FLogins++), user));
        if (outcomes.back() != "admitted")
          break;
      }
      return outcomes;
    }

    std::vector<std::string> FDnsOptions;  // set before SetUp
    std::unique_ptr<Kovan::Testing::TChildProcess> FDns;
    size_t FLogins = 0;
  };
}

// The name servers answer "stats.a.example" with no address and fail for every
// other name: the resolver reports the search for "stats" as "no address" at
// once. Logins come one after another, so that each refresh the server's waits
// allow starts in the outage; every login is admitted on the kept answer.
TEST_F(SearchListStatisticsProgramTest, LoginsAreAdmittedWhileTheServersFailBehindANameWithNoAddress)
{
  // The namespace is what the test needs: "stats" is found through the search list.
  ASSERT_EQ(FoundUnder("stats"), "stats.b.example") << FDns->All();

  StatsAt("stats");
  FServerEnv = {"KOV_SERVER_TEST_TIMINGS=retry=300,lookupkeep=1000"};
  ASSERT_NO_FATAL_FAILURE(Start(""));
  ASSERT_EQ(Outcome("first", 101), "admitted") << Log();
  EXPECT_EQ(Log().find("Ignoring KOV_SERVER_TEST_TIMINGS"), std::string::npos) << "the answer's refresh age was not taken";
  const size_t searchesBefore = Queries("stats.a.example", TYPE_A_);
  ASSERT_GE(searchesBefore, 2u) << "the server did not look the name up through the search list\n" << FDns->All();

  ASSERT_NO_FATAL_FAILURE(Answer("outage"));
  // Searches in the outage, each asking stats.a.example first (a confirmation,
  // with its final dot, does not).
  const auto searches = [&] { return Queries("stats.a.example", TYPE_A_) - searchesBefore; };
  const std::vector<std::string> outcomes = LoginsUntil([&] { return searches() >= 5; });
  EXPECT_EQ(outcomes, std::vector<std::string>(outcomes.size(), "admitted")) << Log();
  EXPECT_GE(searches(), 5u) << FDns->All();
  QuitCleanly();
  EXPECT_EQ(Log().find("Failed to get stats for pending client"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("No address associated with hostname"), std::string::npos) << Log();
}

namespace
{
  struct TFamilyOutage
  {
    const char* Host;          // as the statistics URL names it
    const char* FoundAs;       // the name its address is found under
    const char* Outage;        // the name server's mode in the outage
    const char* OutageAnswer;  // and its answer to an A query then
    const char* End;           // the mode in which the name is gone
    const char* EndAnswer;
  };
  void PrintTo(const TFamilyOutage& parRow, std::ostream* parOut)
  {
    *parOut << parRow.Host << " " << parRow.OutageAnswer << " then " << parRow.EndAnswer;
  }

  class SearchListFamilyOutageProgramTest : public SearchListStatisticsProgramTest, public ::testing::WithParamInterface<TFamilyOutage>
  {
  };
}

// The statistics host has an IPv4 address only. In the outage its servers fail
// every A query and answer every AAAA query with no address, and the resolver
// reports a lookup of both families as "no address", of the name as asked and
// of the name it was found under alike: the IPv4 failure says nothing of the
// name, so every login is admitted on the kept answer through many failed
// refreshes. Once the name is gone for both families, the first refresh that
// hears it ends the answer and logins are refused.
TEST_P(SearchListFamilyOutageProgramTest, AFailingFamilyKeepsTheAnswerUntilEveryFamilySaysTheNameIsGone)
{
  const TFamilyOutage row = GetParam();
  StatsAt(row.Host);
  FServerEnv = {"KOV_SERVER_TEST_TIMINGS=retry=300,lookupkeep=100"};
  ASSERT_NO_FATAL_FAILURE(Start(""));
  ASSERT_EQ(Outcome("first", 101), "admitted") << Log();
  EXPECT_EQ(Log().find("Ignoring KOV_SERVER_TEST_TIMINGS"), std::string::npos) << "the answer's refresh age was not taken";
  ASSERT_GE(Queries(row.FoundAs, TYPE_A_), 1u) << "the server did not look the name up through the resolver\n" << FDns->All();
  // A lookup of the name as asked that finds no address tries it under
  // a.example (first, or after the name as is); one with a final dot, which
  // confirms, does not.
  const std::string searched = std::string(row.Host) + ".a.example";

  ASSERT_NO_FATAL_FAILURE(Answer(row.Outage));
  // Refreshes in the outage; a failed one waits two seconds for the next.
  const auto outageRefreshes = [&] { return Queries(searched, TYPE_A_, row.OutageAnswer); };
  std::vector<std::string> outcomes = LoginsUntil([&] { return outageRefreshes() >= 4; });
  EXPECT_EQ(outcomes, std::vector<std::string>(outcomes.size(), "admitted")) << FDns->All() << Log();
  ASSERT_GE(outageRefreshes(), 4u) << FDns->All();
  EXPECT_EQ(Log().find("Failed to get stats for pending client"), std::string::npos) << Log();

  // The last refresh has asked all it asks before the servers change again.
  ASSERT_TRUE(QuietFor(1s)) << FDns->All();
  ASSERT_NO_FATAL_FAILURE(Answer(row.End));
  // Logins until one starts a refresh: admitted on the kept answer, or refused
  // when the refresh ends the answer while it is still being admitted.
  const auto endRefreshes = [&] { return Queries(searched, TYPE_A_, row.EndAnswer); };
  outcomes = LoginsUntil([&] { return endRefreshes() >= 1; });
  ASSERT_GE(endRefreshes(), 1u) << ::testing::PrintToString(outcomes) << FDns->All() << Log();
  // Once that refresh is done, the answer has ended: the next login is refused
  // (an answer kept past it would admit it, its next refresh not yet due).
  ASSERT_TRUE(QuietFor(1s)) << FDns->All();
  if (outcomes.empty() || outcomes.back() == "admitted")
    outcomes.push_back(Outcome("last", 101));
  EXPECT_EQ(outcomes.back(), "refused 20") << ::testing::PrintToString(outcomes) << FDns->All() << Log();
  QuitCleanly();
  EXPECT_NE(Log().find("Failed to get stats for pending client"), std::string::npos) << Log();
}

INSTANTIATE_TEST_SUITE_P(Hosts, SearchListFamilyOutageProgramTest,
                         ::testing::Values(TFamilyOutage{"stats", "stats.b.example", "family-outage", "servfail", "gone", "nxdomain"},
                                           TFamilyOutage{"db.example", "db.example", "family-refused", "refused", "nodata", "nodata"},
                                           TFamilyOutage{"db.example", "db.example", "family-outage", "servfail", "gone", "nxdomain"}),
                         [](const ::testing::TestParamInfo<TFamilyOutage>& parInfo) {
                           std::string name = std::string(parInfo.param.Host) + "_" + parInfo.param.OutageAnswer + "_then_" + parInfo.param.EndAnswer;
                           std::replace(name.begin(), name.end(), '.', '_');
                           return name;
                         });

namespace
{
  struct TSearchList
  {
    const char* Name;  // for the test's name
    int Domains;
    size_t Length;  // of each domain, padded; 0: as short as it comes ("d1.test")
    const char* Keyword = "search";  // or "domain", naming one
    const char* Prefix = "";         // written before each domain (".d1.test")
  };
  void PrintTo(const TSearchList& parList, std::ostream* parOut) { *parOut << parList.Name; }

  // Three name servers on loopback behind the row's search list, the resolver
  // asking 127.0.0.1 first; "stats" is found under the list's last domain, at
  // 127.0.0.2, where the name server passes connections on to the database.
  class SearchListMovedHostProgramTest : public SearchListStatisticsProgramTest, public ::testing::WithParamInterface<TSearchList>
  {
  protected:
    void SetUp() override
    {
      if (!InSearchListNamespace())
        GTEST_SKIP() << "runs only in the mount namespace tests/tools/search-list-namespace.sh makes and names (it rewrites /etc/resolv.conf)";
      for (int i = 1; i <= GetParam().Domains; ++i)
      {
        std::string domain = "d" + std::to_string(i) + ".test";
        if (GetParam().Length > domain.size())
          domain.insert(domain.find('.'), GetParam().Length - domain.size(), 'x');
        FDomains.push_back(domain);
      }
      std::string search = GetParam().Keyword;
      for (const std::string& domain : FDomains)
        search += " " + (GetParam().Prefix + domain);
      // Rewritten in place: the namespace's copy is bound over the real file.
      std::stringstream original;
      original << std::ifstream("/etc/resolv.conf").rdbuf();
      FResolvConf = original.str();
      ASSERT_FALSE(FResolvConf.empty());
      std::ofstream("/etc/resolv.conf", std::ios::trunc) << "nameserver 127.0.0.1\nnameserver 127.0.0.2\nnameserver 127.0.0.3\n" << search
                                                           << "\noptions timeout:1 attempts:1\n";
      const std::string url = sPouch->Url();
      const std::string port = url.substr(url.rfind(':') + 1, url.size() - url.rfind(':') - 2);
      FDnsOptions = {"--address", "127.0.0.1", "--address", "127.0.0.2", "--address", "127.0.0.3", "--moving", FoundAs(), "--relay", port};
      ASSERT_NO_FATAL_FAILURE(SearchListStatisticsProgramTest::SetUp());
    }
    void TearDown() override
    {
      SearchListStatisticsProgramTest::TearDown();
      if (!FResolvConf.empty())
        std::ofstream("/etc/resolv.conf", std::ios::trunc) << FResolvConf;
    }

    std::string FoundAs() const { return "stats." + FDomains.back(); }

    // The host's first address stops answering, its open connections closed.
    void CloseRelay()
    {
      FDns->Write("close-relay\n");
      ASSERT_TRUE(FDns->WaitForLine("{\"relay\": \"closed\"}", 10s)) << FDns->All();
    }

    std::vector<std::string> FDomains;
    std::string FResolvConf;
  };
}

// In the outage the first server fails every A query and answers every AAAA
// query with no address, which ends the resolver's search for "stats" as "no
// address"; the name it was found under, asked for IPv4 alone, goes on to the
// next server and finds the new address. That name is the asked name completed
// by a domain of the list, however far down, so the new address is the
// answer: once the first address stops answering, every login is still
// admitted through many refreshes.
TEST_P(SearchListMovedHostProgramTest, AHostFoundUnderAnyDomainOfTheListIsFollowedToItsNewAddress)
{
  // The namespace is what the test needs: the resolver searches the whole list.
  ASSERT_EQ(FoundUnder("stats"), FoundAs()) << FDns->All();

  StatsAt("stats");
  FServerEnv = {"KOV_SERVER_TEST_TIMINGS=retry=300,lookupkeep=100"};
  ASSERT_NO_FATAL_FAILURE(Start(""));
  ASSERT_EQ(Outcome("first", 101), "admitted") << Log();
  EXPECT_EQ(Log().find("Ignoring KOV_SERVER_TEST_TIMINGS"), std::string::npos) << "the answer's refresh age was not taken";
  ASSERT_GE(Queries(FoundAs(), TYPE_A_, "127.0.0.2"), 1u) << "the server did not look the name up through the search list\n" << FDns->All();

  ASSERT_NO_FATAL_FAILURE(Answer("moved"));
  // Each refresh in the outage confirms the name it was found under, which
  // the second server answers with the new address.
  const auto confirmations = [&] { return Queries(FoundAs(), TYPE_A_, "127.0.0.1"); };
  std::vector<std::string> outcomes = LoginsUntil([&] { return confirmations() >= 1; });
  ASSERT_GE(confirmations(), 1u) << ::testing::PrintToString(outcomes) << FDns->All() << Log();
  // A login that starts a refresh is given the kept answer: the first address
  // goes only once that refresh is done.
  ASSERT_TRUE(QuietFor(1s)) << FDns->All();
  ASSERT_NO_FATAL_FAILURE(CloseRelay());
  const std::vector<std::string> later = LoginsUntil([&] { return confirmations() >= 5; });
  outcomes.insert(outcomes.end(), later.begin(), later.end());
  EXPECT_EQ(outcomes, std::vector<std::string>(outcomes.size(), "admitted")) << FDns->All() << Log();
  EXPECT_GE(confirmations(), 5u) << FDns->All();
  QuitCleanly();
  EXPECT_EQ(Log().find("Failed to get stats for pending client"), std::string::npos) << Log();
}

INSTANTIATE_TEST_SUITE_P(Lists, SearchListMovedHostProgramTest,
                         ::testing::Values(TSearchList{"EightDomains", 8, 0}, TSearchList{"SixDomainsOf54Characters", 6, 54},
                                           TSearchList{"DomainsWithALeadingDot", 2, 0, "search", "."},
                                           TSearchList{"ADomainLineWithALeadingDot", 1, 0, "domain", "."}),
                         [](const ::testing::TestParamInfo<TSearchList>& parInfo) { return std::string(parInfo.param.Name); });
