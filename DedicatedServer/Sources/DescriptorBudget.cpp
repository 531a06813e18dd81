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
      uint64_t Fixed_(const TDescriptorNeeds& parNeeds) noexcept
      {
        return 2 * uint64_t(parNeeds.Players) + 2 * uint64_t(parNeeds.Spectators) + parNeeds.ConsoleConnections + parNeeds.Listeners +
               parNeeds.Files + parNeeds.Links + parNeeds.Internal;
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
