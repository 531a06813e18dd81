// The out-of-line parts of the open-addressing hash containers, shared by every
// container type.
#include "KovCore/Headers/PerformanceContainers.h"

#include <stdexcept>

namespace Kovan
{
  namespace FastContainerHelper
  {
    void ZeroHashValues(fast_hash_key_index* varData, size_t parCount) noexcept
    {
      if (parCount != 0)
        std::memset(varData, 0, parCount * sizeof(fast_hash_key_index));
    }

    void ClearSlotAndBubbleDown(fast_hash_key_index* varHashValues, fast_hash_key_index parHashSlotMask, uint32_t parHashShift,
                                uint32_t parHashLeftShiftForSlotComputation, uint32_t parSlotToClear) noexcept
    {
      uint32_t slotThatWillBeCleared = parSlotToClear;
      // The run ends at the first empty slot after the cleared one. Moves only
      // write behind the slot being examined, so one pass sees the run exactly
      // as it was before anything moved.
      for (uint32_t s = (parSlotToClear + 1) & parHashSlotMask; varHashValues[s] != 0; s = (s + 1) & parHashSlotMask)
      {
        const fast_hash_key_index word = varHashValues[s];
        const uint32_t idealSlotIndex = ((word >> parHashShift) << parHashLeftShiftForSlotComputation) & parHashSlotMask;
        const bool slotToBeClearedGreaterThanOrEqualIdealSlot = slotThatWillBeCleared >= idealSlotIndex;
        const bool slotToBeClearedStrictlyBelowSlotThatMustBeCheckedForMove = slotThatWillBeCleared < s;
        // The hole may take the entry when it lies on the entry's path from its home slot.
        const bool doMove = idealSlotIndex <= s
                              ? (slotToBeClearedGreaterThanOrEqualIdealSlot && slotToBeClearedStrictlyBelowSlotThatMustBeCheckedForMove)
                              : (slotToBeClearedGreaterThanOrEqualIdealSlot || slotToBeClearedStrictlyBelowSlotThatMustBeCheckedForMove);
        // Branch-free: whether an entry moves is data-dependent and mispredicts badly.
        const fast_hash_key_index current = varHashValues[slotThatWillBeCleared];
        varHashValues[slotThatWillBeCleared] = doMove ? word : current;
        slotThatWillBeCleared = doMove ? s : slotThatWillBeCleared;
      }
      varHashValues[slotThatWillBeCleared] = 0;
    }

    void ThrowFastHashSizeLimitReached()
    {
      throw std::length_error("hash container size limit (2^27 - 1 elements) reached");
    }

    void ThrowFastHashKeyNotFound()
    {
      throw std::out_of_range("key not in hash container");
    }
  }
}
