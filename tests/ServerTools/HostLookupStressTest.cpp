#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ServerTools/Headers/HostLookup.h"

using namespace Kovan::Network;

namespace
{
  std::atomic<uint64_t> gNowMs{1000};
  uint64_t FakeNow() { return gNowMs.load(); }

  std::atomic<int> gLookups{0};
  // "x..." is gone, "y..." fails, "z..." is gone on every other lookup (so that
  // its refreshes are confirmed), any other name is found.
  THostResolveOutcome QuickResolve(const std::string& parHost, int, std::vector<std::string>& outAddresses, std::string& outFoundAs, std::string& outReason)
  {
    const int lookup = ++gLookups;
    if (parHost[0] == 'x' || (parHost[0] == 'z' && lookup % 2 == 0))
    {
      outReason = "no such name";
      return THostResolveOutcome::Gone;
    }
    if (parHost[0] == 'y')
    {
      outReason = "no answer";
      return THostResolveOutcome::Failed;
    }
    outAddresses.push_back("10.0.0." + std::to_string(parHost.size()));
    outFoundAs = parHost;
    return THostResolveOutcome::Found;
  }
}

// The main loop asks for many names while the workers answer and the answers
// age; then the owner goes while lookups are queued and running.
TEST(HostLookupStressTest, AsksAnswersAndAgeingRaceNothing)
{
  THostLookupSettings settings;
  settings.Threads = 2;
  settings.MaxNames = 8;
  settings.KeepMs = 5;
  settings.FailureKeepMs = 3;
  settings.NowMs = &FakeNow;
  auto lookups = std::make_unique<THostLookups>(settings, &QuickResolve);
  int found = 0, failed = 0;
  for (int pass = 0; pass < 20000; ++pass)
  {
    const std::string host = std::string(pass % 7 == 0 ? "x" : pass % 11 == 0 ? "y" : pass % 5 == 0 ? "z" : "h") + std::to_string(pass % 13) + ".test";
    const THostLookups::TAnswer answer = lookups->Find(host);
    found += answer.State == THostLookups::TState::Found;
    failed += answer.State == THostLookups::TState::Failed;
    if (answer.State == THostLookups::TState::Found)
    {
      EXPECT_EQ(answer.Addresses.size(), 1u);
    }
    if (pass % 50 == 0)
      ++gNowMs;
    if (pass % 500 == 0)
      std::this_thread::yield();
  }
  EXPECT_GT(found, 0);
  EXPECT_GT(failed, 0);
  EXPECT_LE(lookups->GetThreadCount(), 2u);
  for (int i = 0; i < 8; ++i)
    lookups->Find("late" + std::to_string(i) + ".test");
  lookups.reset();
  EXPECT_GT(gLookups.load(), 13);
}
