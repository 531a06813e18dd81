// How the server shares out its descriptors. Its fixed places (players and
// spectators with their closings, consoles, listeners, files, the links to the
// match-making server and the databases, and the process's own) come first;
// the pending logins and the closings of refused ones share the rest. When the
// limit cannot hold them all, both shrink by the same ratio: with the pending
// list full, a newcomer then evicts an idle login before accept runs out of
// descriptors, and a refused login beyond its share of closings is closed at
// once instead of keeping its descriptor while its client is told why. What
// ticket holders take (players, spectators, the statistics database's
// connections) is bounded too when the limit cannot hold it all beside the
// places strangers may hold: each gets its least share and a part of what the
// limit holds beyond the least, so that accepting them never takes the reserve
// a game needs. Below what the server needs to run at all, it must not start.
#pragma once
#include <cstdint>

namespace Kovan
{
  namespace Dedicated
  {
    struct TDescriptorNeeds
    {
      uint32_t Players = 0;             // seats; a dropped one keeps its descriptor while it closes
      uint32_t Spectators = 0;          // likewise
      uint32_t ConsoleConnections = 0;  // remote-console and monitoring connections
      uint32_t Listeners = 0;           // listening sockets and the information socket
      uint32_t Files = 0;               // logs, replays and configuration files being read
      uint32_t DatabaseConnections = 0;  // the statistics database's; each holds its connection and its resolver's pair
      uint32_t Links = 0;               // match-making, DNS and HTTP connections with their resolvers
      uint32_t Internal = 0;            // standard streams, the libraries' own descriptors and a margin
      uint32_t PendingLogins = 0;       // wanted
      uint32_t Closings = 0;            // wanted: refused logins waiting for their clients to close
    };

    struct TDescriptorBudget
    {
      uint32_t PendingLogins = 0;
      // Refused logins that may wait for their clients; beyond, they close at once.
      uint32_t Closings = 0;
      uint64_t Needed = 0;  // all that the places want
      bool Short = false;   // the limit is below Needed: the two above were shrunk
      uint64_t Least = 0;   // all that the least places want
      bool TooLow = false;  // the limit is below Least: the server cannot run
      // The most of each that the limit holds; fewer than wanted when Bounded.
      uint32_t Players = 0;
      uint32_t Spectators = 0;
      uint32_t DatabaseConnections = 0;
      // The limit from which they are all held: every fixed place and the least
      // pending logins and closings strangers may hold.
      uint64_t Unbounded = 0;
      bool Bounded = false;  // the limit is below Unbounded: the three above were bounded
    };

    // Fewer pending places would let a handful of addresses hold them all; a
    // limit too low for this many is kept to them all the same.
    constexpr uint32_t MinPendingLoginPlaces = 16;
    // Without a closing place every refused login is closed without its reason,
    // even on an idle server; likewise kept to under a limit too low for them.
    constexpr uint32_t MinClosingPlaces = 8;

    // Shares out parLimit descriptors (UINT64_MAX: unlimited) among the needs.
    // With enough, the pending logins get what they want and the closings the
    // whole rest; otherwise both share what the fixed places leave, in the
    // ratio of their wants, the pending logins at least MinPendingLoginPlaces
    // and the closings at least MinClosingPlaces (either less if it wants
    // less). parLeast holds the places without which the server cannot run at
    // all (all it hands out at that limit, its floors included, and a reserve
    // that accepting never takes): a limit below their sum is TooLow. Below
    // Unbounded, players, spectators and database connections each get their
    // least and share what the limit holds beyond Least with the other fixed
    // places, in the ratio of what each wants beyond its least.
    TDescriptorBudget PlanDescriptorBudget(uint64_t parLimit, const TDescriptorNeeds& parNeeds, const TDescriptorNeeds& parLeast) noexcept;
  }
}
