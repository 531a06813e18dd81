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
      uint32_t slotThatMustBeCheckedForMove = (parSlotToClear + 1) & parHashSlotMask;
      if (varHashValues[slotThatMustBeCheckedForMove] != 0)
      {
        // The end of the run is fixed before anything moves; moves never change it.
        uint32_t zeroSlot = (slotThatMustBeCheckedForMove + 1) & parHashSlotMask;
        while (varHashValues[zeroSlot] != 0)
          zeroSlot = (zeroSlot + 1) & parHashSlotMask;
        for (uint32_t s = slotThatMustBeCheckedForMove; s != zeroSlot; s = (s + 1) & parHashSlotMask)
        {
          const fast_hash_key_index word = varHashValues[s];
          const uint32_t idealSlotIndex = ((word >> parHashShift) << parHashLeftShiftForSlotComputation) & parHashSlotMask;
          const bool slotToBeClearedGreaterThanOrEqualIdealSlot = slotThatWillBeCleared >= idealSlotIndex;
          const bool slotToBeClearedStrictlyBelowSlotThatMustBeCheckedForMove = slotThatWillBeCleared < s;
          // The hole may take the entry when it lies on the entry's path from its home slot.
          const bool doMove = idealSlotIndex <= s
                                ? (slotToBeClearedGreaterThanOrEqualIdealSlot && slotToBeClearedStrictlyBelowSlotThatMustBeCheckedForMove)
                                : (slotToBeClearedGreaterThanOrEqualIdealSlot || slotToBeClearedStrictlyBelowSlotThatMustBeCheckedForMove);
          if (doMove)
          {
            varHashValues[slotThatWillBeCleared] = word;
            slotThatWillBeCleared = s;
          }
        }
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
