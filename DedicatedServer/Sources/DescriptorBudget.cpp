#include "DedicatedServer/Headers/DescriptorBudget.h"

#include <algorithm>

namespace Kovan
{
  namespace Dedicated
  {
    namespace
    {
      // A dropped player or spectator holds its descriptor while its client is
      // told why, and its seat may be taken meanwhile: each counts twice.
      constexpr uint64_t PER_PLAYER_ = 2;
      constexpr uint64_t PER_SPECTATOR_ = 2;
      // A database connection and its resolver's pair.
      constexpr uint64_t PER_DATABASE_CONNECTION_ = 3;

      uint64_t Fixed_(const TDescriptorNeeds& parNeeds) noexcept
      {
        return PER_PLAYER_ * parNeeds.Players + PER_SPECTATOR_ * parNeeds.Spectators + PER_DATABASE_CONNECTION_ * parNeeds.DatabaseConnections +
               parNeeds.ConsoleConnections + parNeeds.Listeners + parNeeds.Files + parNeeds.Links + parNeeds.Internal;
      }

      // The least, and the share of parSpare that a want of (parWanted - parLeast)
      // places of parUnit descriptors gets out of parWantedBeyondLeast.
      uint32_t Share_(uint32_t parWanted, uint32_t parLeast, uint64_t parUnit, uint64_t parSpare, uint64_t parWantedBeyondLeast) noexcept
      {
        if (parWanted <= parLeast || parWantedBeyondLeast == 0)
          return parWanted;
        const uint64_t beyond = parWanted - parLeast;
        // Bounded limits leave less spare than all the wants beyond the least, so
        // a share stays under its want; it is bounded all the same before it is narrowed.
        const unsigned __int128 given = (unsigned __int128)parSpare * (beyond * parUnit) / parWantedBeyondLeast / parUnit;
        return parLeast + uint32_t(given < beyond ? uint64_t(given) : beyond);
      }
    }

    TDescriptorBudget PlanDescriptorBudget(uint64_t parLimit, const TDescriptorNeeds& parNeeds, const TDescriptorNeeds& parLeast) noexcept
    {
      const uint64_t fixed = Fixed_(parNeeds);
      const uint64_t wanted = uint64_t(parNeeds.PendingLogins) + parNeeds.Closings;
      TDescriptorBudget budget;
      budget.Needed = fixed + wanted;
      budget.Least = Fixed_(parLeast) + parLeast.PendingLogins + parLeast.Closings;
      budget.TooLow = parLimit < budget.Least;
      budget.Players = parNeeds.Players;
      budget.Spectators = parNeeds.Spectators;
      budget.DatabaseConnections = parNeeds.DatabaseConnections;
      budget.Unbounded = fixed + parLeast.PendingLogins + parLeast.Closings;
      if (parLimit < budget.Unbounded)
      {
        // Strangers may hold their least places at any limit: ticket holders
        // get their least and a part of what lies beyond Least, as much as
        // their wants weigh among every fixed place's want beyond its least.
        budget.Bounded = true;
        const uint64_t leastFixed = Fixed_(parLeast);
        const uint64_t wantedBeyondLeast = fixed > leastFixed ? fixed - leastFixed : 0;
        const uint64_t spare = parLimit > budget.Least ? parLimit - budget.Least : 0;
        budget.Players = Share_(parNeeds.Players, parLeast.Players, PER_PLAYER_, spare, wantedBeyondLeast);
        budget.Spectators = Share_(parNeeds.Spectators, parLeast.Spectators, PER_SPECTATOR_, spare, wantedBeyondLeast);
        budget.DatabaseConnections =
          Share_(parNeeds.DatabaseConnections, parLeast.DatabaseConnections, PER_DATABASE_CONNECTION_, spare, wantedBeyondLeast);
      }
      if (parLimit >= budget.Needed)
      {
        budget.PendingLogins = parNeeds.PendingLogins;
        budget.Closings = uint32_t(std::min<uint64_t>(parLimit - fixed - parNeeds.PendingLogins, UINT32_MAX));
        return budget;
      }
      budget.Short = true;
      // Below Needed the room is less than the two want, so each share fits 32
      // bits (the product needs more than 64).
      const uint64_t room = parLimit > fixed ? parLimit - fixed : 0;
      const uint64_t share = wanted == 0 ? 0 : uint64_t((unsigned __int128)room * parNeeds.PendingLogins / wanted);
      budget.PendingLogins = uint32_t(std::max<uint64_t>(share, std::min(MinPendingLoginPlaces, parNeeds.PendingLogins)));
      const uint64_t rest = room > budget.PendingLogins ? room - budget.PendingLogins : 0;
      budget.Closings = uint32_t(std::max<uint64_t>(rest, std::min(MinClosingPlaces, parNeeds.Closings)));
      return budget;
    }
  }
}
