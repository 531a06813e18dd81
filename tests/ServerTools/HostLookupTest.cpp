#include <gtest/gtest.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ServerTools/Headers/HostLookup.h"
#include "TestSupport/FakeHostLookups.h"

using namespace Kovan::Network;
using Kovan::Testing::TFakeHostLookups;
using TState = THostLookups::TState;

namespace
{
  uint64_t gNowMs = 1000;
  uint64_t FakeNow() { return gNowMs; }

  THostLookupSettings Settings(uint32_t parThreads, uint32_t parMaxNames)
  {
    THostLookupSettings settings;
    settings.Threads = parThreads;
    settings.MaxNames = parMaxNames;
    settings.NowMs = &FakeNow;
    return settings;
  }

  // Asks as the main loop does, pass after pass, until the answer is no longer
  // pending (10 s at most).
  THostLookups::TAnswer AskUntilAnswered(THostLookups& parLookups, const std::string& parHost)
  {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    THostLookups::TAnswer answer = parLookups.Find(parHost);
    while (answer.State == TState::Pending && std::chrono::steady_clock::now() < deadline)
    {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      answer = parLookups.Find(parHost);
    }
    return answer;
  }
}

TEST(HostLookupTest, ANameIsFoundOnAWorkerAndRefreshedInTheBackground)
{
  TFakeHostLookups fake(Settings(2, 32));
  THostLookups& lookups = fake.Lookups();
  EXPECT_EQ(lookups.Find("db.found.test").State, TState::Pending);
  THostLookups::TAnswer answer = AskUntilAnswered(lookups, "db.found.test");
  ASSERT_EQ(answer.State, TState::Found);
  EXPECT_EQ(answer.Addresses, std::vector<std::string>{"127.0.0.1"});
  // Fresh: asked again within its time, it is not looked up again.
  gNowMs += 59999;
  EXPECT_EQ(lookups.Find("db.found.test").State, TState::Found);
  EXPECT_EQ(TFakeHostLookups::Calls("db.found.test"), 1);
  // Due: it still answers at once while it is looked up again.
  gNowMs += 1;
  EXPECT_EQ(lookups.Find("db.found.test").State, TState::Found);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (TFakeHostLookups::Calls("db.found.test") < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(TFakeHostLookups::Calls("db.found.test"), 2);
  // Literal addresses and localhost (answered as libcurl answers it) need no lookup.
  for (const char* literal : {"127.0.0.1", "::1", "2001:db8::7", "localhost", "LocalHost", "db.localhost"})
  {
    answer = lookups.Find(literal);
    EXPECT_EQ(answer.State, TState::Found) << literal;
    EXPECT_FALSE(answer.Addresses.empty()) << literal;
    EXPECT_EQ(TFakeHostLookups::Calls(literal), 0) << literal;
  }
  EXPECT_EQ(lookups.Find("localhost").Addresses.back(), "127.0.0.1");
  EXPECT_FALSE(THostLookups::IsAnsweredByLibcurl("localhost.example.org"));
  EXPECT_FALSE(THostLookups::IsAnsweredByLibcurl("notlocalhost"));
}

// Through an outage of any kind that does not say the name is gone, a found
// name answers with its last addresses, each refresh tried no more often than
// the failure time; a lookup that says it is gone ends it.
TEST(HostLookupTest, AFoundNameOutlivesAnOutageUntilItIsSaidGone)
{
  using TOutage = TFakeHostLookups::TOutage;
  for (const TOutage outage : {TOutage::Failing, TOutage::Silent})
  {
    TFakeHostLookups fake(Settings(2, 32));
    THostLookups& lookups = fake.Lookups();
    ASSERT_EQ(AskUntilAnswered(lookups, "db.flaky.test").State, TState::Found);
    TFakeHostLookups::SetOutage(outage);
    for (int minute = 1; minute <= 10; ++minute)
    {
      gNowMs += 60000;
      for (int pass = 0; pass < 50; ++pass)
      {
        const THostLookups::TAnswer answer = lookups.Find("db.flaky.test");
        ASSERT_EQ(answer.State, TState::Found) << minute;
        EXPECT_EQ(answer.Addresses, std::vector<std::string>{"127.0.0.1"});
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
    // One refresh per due ask at most: a silent one holds its name's only lookup.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (outage == TOutage::Silent && TFakeHostLookups::Calls("db.flaky.test") < 2 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int calls = TFakeHostLookups::Calls("db.flaky.test");
    EXPECT_LE(calls, 11);
    if (outage == TOutage::Silent)
    {
      EXPECT_EQ(calls, 2);
      EXPECT_EQ(lookups.GetRunningCount(), 1u);
    }
    TFakeHostLookups::Release();
  }
  TFakeHostLookups fake(Settings(2, 32));
  THostLookups& lookups = fake.Lookups();
  ASSERT_EQ(AskUntilAnswered(lookups, "db.flaky.test").State, TState::Found);
  TFakeHostLookups::SetOutage(TOutage::Gone);
  gNowMs += 60000;
  EXPECT_EQ(lookups.Find("db.flaky.test").State, TState::Found);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  THostLookups::TAnswer answer = lookups.Find("db.flaky.test");
  while (answer.State == TState::Found && std::chrono::steady_clock::now() < deadline)
    answer = lookups.Find("db.flaky.test");
  EXPECT_EQ(answer.State, TState::Failed);
  EXPECT_EQ(answer.Reason, "Name or service not known");
  // Found again once the name is back.
  TFakeHostLookups::SetOutage(TOutage::None);
  gNowMs += 2000;
  EXPECT_EQ(AskUntilAnswered(lookups, "db.flaky.test").State, TState::Found);
}

// A refresh that says a name is gone may speak of a search through the
// resolver's search list, not of the name its answer was found under, and of
// one family, not of both: that name is asked with a final dot, each family on
// its own, and only if each says gone does the answer end.
TEST(HostLookupTest, AGoneRefreshEndsAKeptAnswerOnlyOnceEachFamilyOfTheFoundAsNameSaysGone)
{
  using TOutage = TFakeHostLookups::TOutage;
  struct TCase
  {
    const char* Host;
    const char* FoundAs;    // asked with its final dot to confirm
    TOutage FoundAsOutage;  // what that lookup meets
    TState State;
    const char* Address;  // when found
    int FoundAsLookups;   // of IPv4 alone, with the final dot
  };
  const TCase cases[] = {
    // "stats" is found as "stats.flaky.test" through the search list.
    {"stats", "stats.flaky.test.", TOutage::Failing, TState::Found, "127.0.0.1", 1},
    {"stats", "stats.flaky.test.", TOutage::Gone, TState::Failed, nullptr, 1},
    {"stats", "stats.flaky.test.", TOutage::Moved, TState::Found, "127.0.0.2", 1},
    // IPv4 fails while IPv6 has no address: both families together say "no
    // address", yet the name is not said gone.
    {"stats", "stats.flaky.test.", TOutage::FamilyFailing, TState::Found, "127.0.0.1", 1},
    {"db.flaky.test.", "db.flaky.test.", TOutage::FamilyFailing, TState::Found, "127.0.0.1", 1},
    // Found as asked: the name as is may have been the search's last try.
    {"db.flaky.test", "db.flaky.test.", TOutage::Failing, TState::Found, "127.0.0.1", 1},
    // Found at an alias's target, which still exists while the alias may be
    // gone: kept as through a failed refresh, not renewed; also when the
    // target begins with the name asked and a dot, as no search domain
    // completes it so.
    {"alias.flaky.test", "target.flaky.test.", TOutage::Moved, TState::Found, "127.0.0.1", 1},
    {"cdnalias.flaky.test", "cdnalias.flaky.test.cdn.flaky.test.", TOutage::Moved, TState::Found, "127.0.0.1", 1},
    // No search list applies: asked as is, each family says gone.
    {"db.flaky.test.", "db.flaky.test.", TOutage::Gone, TState::Failed, nullptr, 1},
  };
  for (const TCase& c : cases)
  {
    const std::string what = std::string(c.Host) + " then " + c.FoundAs + " " + std::to_string(int(c.FoundAsOutage));
    TFakeHostLookups fake(Settings(2, 32));
    THostLookups& lookups = fake.Lookups();
    ASSERT_EQ(AskUntilAnswered(lookups, c.Host).State, TState::Found) << what;
    TFakeHostLookups::SetOutage(TOutage::Gone);
    TFakeHostLookups::SetQualifiedOutage(c.FoundAsOutage);
    gNowMs += 60000;
    EXPECT_EQ(lookups.Find(c.Host).State, TState::Found) << what;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((TFakeHostLookups::Calls(c.FoundAs, AF_INET) < 1 || lookups.GetRunningCount() > 0) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    THostLookups::TAnswer answer = lookups.Find(c.Host);
    EXPECT_EQ(answer.State, c.State) << what;
    if (c.State == TState::Found)
    {
      EXPECT_EQ(answer.Addresses, std::vector<std::string>{c.Address}) << what;
    }
    else
    {
      EXPECT_EQ(answer.Reason, "Name or service not known") << what;
    }
    EXPECT_EQ(TFakeHostLookups::Calls(c.FoundAs, AF_INET), c.FoundAsLookups) << what;
    // A kept answer whose confirmation failed is refreshed no sooner than any failed one.
    gNowMs += 1999;
    EXPECT_EQ(lookups.Find(c.Host).State, c.State) << what;
    EXPECT_EQ(TFakeHostLookups::Calls(c.Host, AF_UNSPEC), 2) << what;
  }
}

// Only the resolver's own search domains complete a name: every one glibc
// searches, read as it reads them, however many and however long.
TEST(HostLookupTest, TheSearchDomainsAreEveryOneTheResolverSearches)
{
  const std::string eight = "search d1.t14 d2.t14 d3.t14 d4.t14 d5.t14 d6.t14 d7.t14 d8.t14\n";
  const std::string long54 = std::string(50, 'x') + ".t54";
  struct TCase
  {
    const char* What;
    std::string File;
    const char* LocalDomain;
    const char* HostName;
    std::vector<std::string> Domains;
  } cases[] = {
    {"eight", eight, nullptr, "", {"d1.t14", "d2.t14", "d3.t14", "d4.t14", "d5.t14", "d6.t14", "d7.t14", "d8.t14"}},
    {"long", "search " + long54 + " a" + long54 + " b" + long54 + " c" + long54 + " d" + long54 + " e" + long54 + "\n", nullptr, "",
     {long54, "a" + long54, "b" + long54, "c" + long54, "d" + long54, "e" + long54}},
    {"the last line", "search a.example b.example\ndomain c.example d.example\n", nullptr, "h.host.example", {"c.example"}},
    {"the last line", "domain c.example\nsearch\ta.example \t b.example \t\n", nullptr, "", {"a.example", "b.example"}},
    {"no words", "search a.example\nsearch \t\ndomain\n", nullptr, "", {"a.example"}},
    {"comments", "#search a.example\n;domain b.example\n search c.example\nsearchd.example\nsearch e.example # f.example\n", nullptr, "",
     {"e.example", "#", "f.example"}},
    {"the host name", "nameserver 127.0.0.1\n", nullptr, "h.host.example", {"host.example"}},
    {"the host name", "", nullptr, "h", {}},
    {"LOCALDOMAIN", eight, "a.example\tb.example.  c.example\nd.example", "h.host.example", {"a.example", "b.example.", "c.example"}},
    {"LOCALDOMAIN", eight, " a.example", "h.host.example", {"a.example"}},
    {"LOCALDOMAIN", eight, "", "h.host.example", {}},
    // The search drops one leading dot of each; "." is the root, the name as asked.
    {"leading dots", "search .d1.t15 .d2.t15 . ..d3.t15\n", nullptr, "", {"d1.t15", "d2.t15", ".d3.t15"}},
    {"leading dots", "domain .d2.t15\n", nullptr, "", {"d2.t15"}},
    {"leading dots", eight, ".d2.t15", "", {"d2.t15"}},
  };
  for (const TCase& c : cases)
  {
    std::vector<std::string> domains = {"left over"};
    ReadSearchDomains(c.File, c.LocalDomain, c.HostName, domains);
    EXPECT_EQ(domains, c.Domains) << c.What << ": " << c.File;
  }
}

// Read from the system, they are what res_ninit reads as far as it goes (it
// holds six domains at most, and only as many as fit 256 bytes), each as the
// search joins it (without one leading dot), and the rest.
TEST(HostLookupTest, TheSystemsSearchDomainsAreWhatItsResolverReadsAndTheRest)
{
  const char* lists[] = {nullptr, "a.example b.example.", ".a.example .b.example", "d1.t14 d2.t14 d3.t14 d4.t14 d5.t14 d6.t14 d7.t14 d8.t14"};
  for (const char* list : lists)
  {
    if (list != nullptr)
    {
      ASSERT_EQ(setenv("LOCALDOMAIN", list, 1), 0);
    }
    std::vector<std::string> domains;
    SystemSearchDomains(domains);
    std::vector<std::string> resolvers;
    struct __res_state state = {};
    ASSERT_EQ(res_ninit(&state), 0);
    for (size_t i = 0; i < std::size(state.dnsrch) && state.dnsrch[i] != nullptr; ++i)
      resolvers.emplace_back(state.dnsrch[i] + (state.dnsrch[i][0] == '.' ? 1 : 0));
    res_nclose(&state);
    unsetenv("LOCALDOMAIN");
    ASSERT_LE(resolvers.size(), domains.size()) << (list != nullptr ? list : "the system's own");
    EXPECT_TRUE(std::equal(resolvers.begin(), resolvers.end(), domains.begin())) << (list != nullptr ? list : "the system's own");
    if (list != nullptr)
    {
      std::vector<std::string> words;
      ReadSearchDomains("", list, "", words);
      EXPECT_EQ(domains, words);
    }
  }
}

TEST(HostLookupTest, AKeptAnswerEndsAfterADayWithoutALookupFindingIt)
{
  TFakeHostLookups fake(Settings(2, 32));
  THostLookups& lookups = fake.Lookups();
  ASSERT_EQ(AskUntilAnswered(lookups, "db.flaky.test").State, TState::Found);
  TFakeHostLookups::SetOutage(TFakeHostLookups::TOutage::Failing);
  gNowMs += uint64_t(24) * 3600 * 1000 - 1;
  EXPECT_EQ(lookups.Find("db.flaky.test").State, TState::Found);
  gNowMs += 1;
  EXPECT_NE(lookups.Find("db.flaky.test").State, TState::Found);
}

TEST(HostLookupTest, AFailureAnswersEveryAskerForAMomentThenIsTriedAgain)
{
  TFakeHostLookups fake(Settings(2, 32));
  THostLookups& lookups = fake.Lookups();
  THostLookups::TAnswer answer = AskUntilAnswered(lookups, "db.gone.test");
  ASSERT_EQ(answer.State, TState::Failed);
  EXPECT_EQ(answer.Reason, "Name or service not known");
  gNowMs += 1999;
  EXPECT_EQ(lookups.Find("db.gone.test").State, TState::Failed);
  gNowMs += 1;
  EXPECT_EQ(lookups.Find("db.gone.test").State, TState::Pending);
  EXPECT_EQ(AskUntilAnswered(lookups, "db.gone.test").State, TState::Failed);
  EXPECT_EQ(TFakeHostLookups::Calls("db.gone.test"), 2);
}

// Names whose lookups never end hold a thread each, up to the threads there
// are, and a place each up to the names there may be; asking again starts
// nothing, and the owner goes without waiting for them.
TEST(HostLookupTest, SilentNamesHoldNoMoreThanTheirThreadsAndPlaces)
{
  TFakeHostLookups fake(Settings(2, 3));
  THostLookups& lookups = fake.Lookups();
  for (int pass = 0; pass < 200; ++pass)
    for (const char* host : {"a.silent.test", "b.silent.test", "c.silent.test"})
      EXPECT_EQ(lookups.Find(host).State, TState::Pending) << host;
  // A lookup counts as running before its worker is inside it: wait for both.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((lookups.GetRunningCount() < 2 ||
          TFakeHostLookups::Calls("a.silent.test") + TFakeHostLookups::Calls("b.silent.test") < 2) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(lookups.GetRunningCount(), 2u);
  EXPECT_EQ(lookups.GetThreadCount(), 2u);
  // The third waits for a thread: none more is started.
  EXPECT_EQ(TFakeHostLookups::Calls("c.silent.test"), 0);
  EXPECT_EQ(TFakeHostLookups::Calls("a.silent.test") + TFakeHostLookups::Calls("b.silent.test"), 2);
  // Every place is taken: a fourth name is refused at once, a known one still pends.
  THostLookups::TAnswer refused = lookups.Find("d.found.test");
  EXPECT_EQ(refused.State, TState::Failed);
  EXPECT_EQ(refused.Reason, "too many names being looked up at once");
  // The silent ones end (failing): every asker hears it, then the third runs.
  TFakeHostLookups::Release();
  for (const char* host : {"a.silent.test", "b.silent.test", "c.silent.test"})
    EXPECT_EQ(AskUntilAnswered(lookups, host).State, TState::Failed) << host;
  EXPECT_EQ(AskUntilAnswered(lookups, "d.found.test").State, TState::Found);
  EXPECT_EQ(lookups.GetThreadCount(), 2u);
}

TEST(HostLookupTest, TheOwnerGoesWhileALookupRuns)
{
  TFakeHostLookups fake(Settings(1, 4));
  {
    THostLookups lookups(Settings(1, 4), &TFakeHostLookups::Resolve);
    EXPECT_EQ(lookups.Find("left.silent.test").State, TState::Pending);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((lookups.GetRunningCount() == 0 || TFakeHostLookups::Calls("left.silent.test") == 0) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(lookups.GetRunningCount(), 1u);
  }
  // Gone while its worker is still inside the lookup, which then ends on its own.
  TFakeHostLookups::Release();
}
