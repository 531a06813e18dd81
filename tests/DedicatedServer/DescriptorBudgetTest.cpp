// The sharing out of the server's descriptors: with enough, the pending logins
// keep their places and the closings take the rest; short, both shrink in the
// ratio of their wants, never below their floors, and the arithmetic holds at
// the edges of its widths; below what the server needs to run at all, the
// limit is too low.
#include <gtest/gtest.h>

#include <cstdint>

#include "DedicatedServer/Headers/DescriptorBudget.h"

using namespace Kovan::Dedicated;

namespace
{
  // The places of a server with its default flags and a console: 429 fixed,
  // 2429 with a full pending list and as many closings.
  TDescriptorNeeds Server_()
  {
    TDescriptorNeeds needs;
    needs.Players = 20;
    needs.Spectators = 100;
    needs.ConsoleConnections = 24;
    needs.Listeners = 3;
    needs.Files = 6;
    needs.DatabaseConnections = 20;
    needs.Links = 53;
    needs.Internal = 43;
    needs.PendingLogins = 1000;
    needs.Closings = 1000;
    return needs;
  }
  // What that server cannot run without, strangers holding every place it
  // hands them at that limit: 81 (63 without the console's 18).
  TDescriptorNeeds Least_()
  {
    TDescriptorNeeds least;
    least.Players = 2;
    least.ConsoleConnections = 18;
    least.Listeners = 3;
    least.Files = 6;
    least.DatabaseConnections = 1;
    least.Links = 11;
    least.Internal = 11;
    least.PendingLogins = MinPendingLoginPlaces + 1;
    least.Closings = MinClosingPlaces;
    return least;
  }
  TDescriptorNeeds Wants_(uint32_t parPlayers, uint32_t parPending, uint32_t parClosings)
  {
    TDescriptorNeeds needs;
    needs.Players = parPlayers;
    needs.PendingLogins = parPending;
    needs.Closings = parClosings;
    return needs;
  }
}

TEST(DescriptorBudgetTest, PendingLoginsAndClosingsShareWhatTheFixedPlacesLeave)
{
  struct TCase
  {
    const char* What;
    uint64_t Limit;
    TDescriptorNeeds Needs;
    uint32_t Pending, Closings;
    uint64_t Needed;
    bool Short;
  };
  const TCase cases[] = {
    {"a raised limit: the closings take the rest", 20000, Server_(), 1000, 18571, 2429, false},
    {"exactly enough", 2429, Server_(), 1000, 1000, 2429, false},
    {"one short: both shrink", 2428, Server_(), 999, 1000, 2429, true},
    {"the usual 1024", 1024, Server_(), 297, 298, 2429, true},
    {"unlimited: the closings stop at 32 bits", UINT64_MAX, Server_(), 1000, UINT32_MAX, 2429, false},
    {"room for the floors: the least pending list, the rest closings", 429 + 30, Server_(), 16, 14, 2429, true},
    {"a little room: the closings get their floor", 429 + 20, Server_(), 16, MinClosingPlaces, 2429, true},
    {"room for the pending list only: the closings get their floor", 429 + 16, Server_(), 16, MinClosingPlaces, 2429, true},
    {"no room at all: both floors", 100, Server_(), 16, MinClosingPlaces, 2429, true},
    {"just enough to run: both floors", 81, Server_(), 16, MinClosingPlaces, 2429, true},
    {"each player counts twice (its closing)", 100, Wants_(10, 50, 50), 40, 40, 120, true},
    {"smaller wants than the floors are kept", 0, Wants_(0, 8, 4), 8, 4, 12, true},
    {"nothing wanted, nothing fits", 10, Wants_(20, 0, 0), 0, 0, 40, true},
    {"the widest wants", (uint64_t(1) << 33) - 2, Wants_(0, UINT32_MAX, UINT32_MAX), UINT32_MAX, UINT32_MAX, (uint64_t(1) << 33) - 2, false},
    {"the widest wants, one short", (uint64_t(1) << 33) - 3, Wants_(0, UINT32_MAX, UINT32_MAX), UINT32_MAX - 1, UINT32_MAX,
     (uint64_t(1) << 33) - 2, true},
  };
  for (const TCase& c : cases)
  {
    const TDescriptorBudget budget = PlanDescriptorBudget(c.Limit, c.Needs, TDescriptorNeeds());
    EXPECT_FALSE(budget.TooLow) << c.What;
    EXPECT_EQ(budget.PendingLogins, c.Pending) << c.What;
    EXPECT_EQ(budget.Closings, c.Closings) << c.What;
    EXPECT_EQ(budget.Needed, c.Needed) << c.What;
    EXPECT_EQ(budget.Short, c.Short) << c.What;
    if (budget.Short && c.Limit >= budget.Needed - c.Needs.PendingLogins - c.Needs.Closings + MinPendingLoginPlaces + MinClosingPlaces)
    {
      EXPECT_LE(budget.Needed - c.Needs.PendingLogins - c.Needs.Closings + budget.PendingLogins + budget.Closings, c.Limit)
        << c.What << ": what fits stays within the limit";
    }
  }
}

TEST(DescriptorBudgetTest, ALimitBelowWhatTheServerCannotRunWithoutIsTooLow)
{
  struct TCase
  {
    const char* What;
    uint64_t Limit;
    TDescriptorNeeds Places;
    uint64_t Least;
    bool TooLow;
  };
  TDescriptorNeeds withoutConsole = Least_();
  withoutConsole.ConsoleConnections = 0;
  const TCase cases[] = {
    {"the usual 1024", 1024, Least_(), 81, false},
    {"exactly the least", 81, Least_(), 81, false},
    {"one short", 80, Least_(), 81, true},
    {"without the console 18 fewer", 63, withoutConsole, 63, false},
    {"without the console, one short", 62, withoutConsole, 63, true},
    {"16", 16, Least_(), 81, true},
    {"none", 0, Least_(), 81, true},
    {"unlimited", UINT64_MAX, Least_(), 81, false},
    {"each player counts twice (its closing)", 4, Wants_(2, 0, 0), 4, false},
    {"each player counts twice, one short", 3, Wants_(2, 0, 0), 4, true},
    {"the widest least", (uint64_t(1) << 34) - 4, Wants_(UINT32_MAX, UINT32_MAX, UINT32_MAX), (uint64_t(1) << 34) - 4, false},
    {"the widest least, one short", (uint64_t(1) << 34) - 5, Wants_(UINT32_MAX, UINT32_MAX, UINT32_MAX), (uint64_t(1) << 34) - 4, true},
  };
  for (const TCase& c : cases)
  {
    const TDescriptorBudget budget = PlanDescriptorBudget(c.Limit, Server_(), c.Places);
    EXPECT_EQ(budget.TooLow, c.TooLow) << c.What;
    EXPECT_EQ(budget.Least, c.Least) << c.What;
    // The places are planned all the same, each at least its floor.
    EXPECT_GE(budget.PendingLogins, MinPendingLoginPlaces) << c.What;
    EXPECT_GE(budget.Closings, MinClosingPlaces) << c.What;
  }
}

// Below the limit that holds every fixed place beside what strangers may hold
// (454 for that server), players, spectators and database connections get their
// least and their part of what lies beyond the least limit; whatever they take
// then, with strangers on every place of theirs, stays within the limit.
TEST(DescriptorBudgetTest, TicketHoldersShareWhatTheLimitHoldsBeyondTheLeast)
{
  struct TCase
  {
    uint64_t Limit;
    uint32_t Players, Spectators, DatabaseConnections;
    bool Bounded;
  };
  const TCase cases[] = {
    {81, 2, 0, 1, true},        {85, 2, 1, 1, true},        {101, 2, 5, 2, true},       {256, 10, 46, 9, true},
    {453, 19, 99, 19, true},    {454, 20, 100, 20, false},  {1024, 20, 100, 20, false}, {UINT64_MAX, 20, 100, 20, false},
  };
  for (const TCase& c : cases)
  {
    const TDescriptorBudget budget = PlanDescriptorBudget(c.Limit, Server_(), Least_());
    EXPECT_EQ(budget.Unbounded, 454u);
    EXPECT_EQ(budget.Players, c.Players) << c.Limit;
    EXPECT_EQ(budget.Spectators, c.Spectators) << c.Limit;
    EXPECT_EQ(budget.DatabaseConnections, c.DatabaseConnections) << c.Limit;
    EXPECT_EQ(budget.Bounded, c.Bounded) << c.Limit;
  }
  TDescriptorNeeds withoutConsole = Least_();
  withoutConsole.ConsoleConnections = 0;
  const TDescriptorBudget least = PlanDescriptorBudget(63, Server_(), withoutConsole);
  EXPECT_EQ(least.Players, 2u);
  EXPECT_EQ(least.Spectators, 0u);
  EXPECT_EQ(least.DatabaseConnections, 1u);

  for (const TDescriptorNeeds& leastPlaces : {Least_(), withoutConsole})
    for (uint64_t limit = 0; limit <= 600; ++limit)
    {
      const TDescriptorBudget budget = PlanDescriptorBudget(limit, Server_(), leastPlaces);
      if (budget.TooLow)
        continue;
      EXPECT_GE(budget.Players, leastPlaces.Players) << limit;
      EXPECT_GE(budget.DatabaseConnections, leastPlaces.DatabaseConnections) << limit;
      if (budget.Bounded)
      {
        const uint64_t taken = budget.Least + 2 * uint64_t(budget.Players - leastPlaces.Players) + 2 * uint64_t(budget.Spectators) +
                               3 * uint64_t(budget.DatabaseConnections - leastPlaces.DatabaseConnections);
        EXPECT_LE(taken, limit);
      }
    }
}
