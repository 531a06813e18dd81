// The sharing out of the server's descriptors: with enough, the pending logins
// keep their places and the closings take the rest; short, both shrink in the
// ratio of their wants, never below the least pending list, and the arithmetic
// holds at the edges of its widths.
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
    needs.Links = 113;
    needs.Internal = 43;
    needs.PendingLogins = 1000;
    needs.Closings = 1000;
    return needs;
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
    {"a little room: the least pending list, the rest closings", 429 + 20, Server_(), 16, 4, 2429, true},
    {"no room at all: the least pending list", 100, Server_(), 16, 0, 2429, true},
    {"each player counts twice (its closing)", 100, Wants_(10, 50, 50), 40, 40, 120, true},
    {"a smaller want than the least is kept", 0, Wants_(0, 8, 8), 8, 0, 16, true},
    {"nothing wanted, nothing fits", 10, Wants_(20, 0, 0), 0, 0, 40, true},
    {"the widest wants", (uint64_t(1) << 33) - 2, Wants_(0, UINT32_MAX, UINT32_MAX), UINT32_MAX, UINT32_MAX, (uint64_t(1) << 33) - 2, false},
    {"the widest wants, one short", (uint64_t(1) << 33) - 3, Wants_(0, UINT32_MAX, UINT32_MAX), UINT32_MAX - 1, UINT32_MAX,
     (uint64_t(1) << 33) - 2, true},
  };
  for (const TCase& c : cases)
  {
    const TDescriptorBudget budget = PlanDescriptorBudget(c.Limit, c.Needs);
    EXPECT_EQ(budget.PendingLogins, c.Pending) << c.What;
    EXPECT_EQ(budget.Closings, c.Closings) << c.What;
    EXPECT_EQ(budget.Needed, c.Needed) << c.What;
    EXPECT_EQ(budget.Short, c.Short) << c.What;
    if (budget.Short && c.Limit >= budget.Needed - c.Needs.PendingLogins - c.Needs.Closings + MinPendingLoginPlaces)
    {
      EXPECT_LE(budget.Needed - c.Needs.PendingLogins - c.Needs.Closings + budget.PendingLogins + budget.Closings, c.Limit)
        << c.What << ": what fits stays within the limit";
    }
  }
}
