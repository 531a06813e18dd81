/*
 * Tracks which weak containers hold which objects through one process-wide map from (object,
 * container) pairs to the object's slot index in that container's FObjects array, so one object
 * can sit in several containers at once. Acquiring an object adds its map entry, a weak count and
 * the object's in-a-weak-container flag; releasing drops the weak count and the entry. An erase
 * made while iterators hold the container only nulls the slot and asks for a repack, which runs
 * when the last iterator lock goes away and moves tail entries into the holes, updating their map
 * positions. WeakContainers_Startup must run before any acquire or position update, since those
 * use the map without checking for null.
 */
#include "KovCore/Headers/WeakContainer.h"

namespace Kovan
{
  namespace
  {
    // Owned by this file: null before WeakContainers_Startup and after WeakContainers_Cleanup.
    TMultiMapObjectAndWeakContainerToPosition* sMultiMapObjectAndWeakContainerToPosition = nullptr;

  }

  void WeakContainers_Startup()
  {
    // A repeated startup keeps the existing map and its entries.
    if (sMultiMapObjectAndWeakContainerToPosition == nullptr)
      sMultiMapObjectAndWeakContainerToPosition = new TMultiMapObjectAndWeakContainerToPosition();
  }

  void WeakContainers_Cleanup()
  {
    // All entries go with the map; from then on, lookups report NOT_IN_CONTAINER and
    // RemoveFromWeakContainers returns early.
    delete sMultiMapObjectAndWeakContainerToPosition;
    sMultiMapObjectAndWeakContainerToPosition = nullptr;
  }

  TMultiMapObjectAndWeakContainerToPosition* MultiMapObjectAndWeakContainerToPosition()
  {
    return sMultiMapObjectAndWeakContainerToPosition;
  }

  void RemoveFromWeakContainers(const TWeakAndRefCountable* parObject)
  {
    TAdditionalRefAndWeakCount* record = parObject->FRefCounts.Additional();
    if (record == nullptr || !record->FPointedObjectAndIsInAWeakContainerFlag.HasFlags(TAdditionalRefAndWeakCount::IS_IN_A_WEAK_CONTAINER))
      return;
    // The flag is cleared before the loop because the record it lives in may be gone once the last
    // membership is erased below.
    record->FPointedObjectAndIsInAWeakContainerFlag.ClearFlags(TAdditionalRefAndWeakCount::IS_IN_A_WEAK_CONTAINER);
    TMultiMapObjectAndWeakContainerToPosition* map = sMultiMapObjectAndWeakContainerToPosition;
    if (map == nullptr)
      return;
    for (;;)
    {
      // Each pass searches again from the start of this object's entries, because untyped_erase
      // invalidates the previous iterator; the loop ends when the first entry found belongs to
      // another object or there is none.
      auto it = map->lower_bound(TObjectAndWeakContainer{parObject, nullptr});
      if (it == map->end() || it->first.Object != parObject)
        return;
      // untyped_erase removes this entry, and may end the record with the last membership.
      it->first.WeakContainer->untyped_erase(parObject, it->second);
    }
  }

  void TAbstractWeakContainer::SetPosition_(const TWeakAndRefCountable* parObject, size_t parPosition) const
  {
    // The key names this container, so the object's positions in other containers stay untouched;
    // a pair with no entry is ignored.
    auto it = sMultiMapObjectAndWeakContainerToPosition->find(
      TObjectAndWeakContainer{parObject, const_cast<TAbstractWeakContainer*>(this)});
    if (it != sMultiMapObjectAndWeakContainerToPosition->end())
      it->second = parPosition;
  }

  size_t TAbstractWeakContainer::GetPosInContainer(const TWeakAndRefCountable* parObject) const
  {
    // With no map there can be no membership, so the object counts as absent rather than failing.
    if (sMultiMapObjectAndWeakContainerToPosition == nullptr)
      return NOT_IN_CONTAINER;
    auto it = sMultiMapObjectAndWeakContainerToPosition->find(
      TObjectAndWeakContainer{parObject, const_cast<TAbstractWeakContainer*>(this)});
    return it == sMultiMapObjectAndWeakContainerToPosition->end() ? NOT_IN_CONTAINER : it->second;
  }

  bool TAbstractWeakContainer::Contains(const TWeakAndRefCountable* parObject) const
  {
    return GetPosInContainer(parObject) != NOT_IN_CONTAINER;
  }

  void TAbstractWeakContainer::WeakAcquireObjectImpl(const TWeakAndRefCountable* parObject, size_t parPosition)
  {
    // The map entry first: if it cannot be had, the object's counts stay as they were.
    sMultiMapObjectAndWeakContainerToPosition->emplace(TObjectAndWeakContainer{parObject, this}, parPosition);
    // AddWeakRef is done before the flag is set because it is what guarantees an additional record
    // exists for Additional() to return.
    parObject->FRefCounts.AddWeakRef();
    parObject->FRefCounts.Additional()->FPointedObjectAndIsInAWeakContainerFlag.SetFlags(TAdditionalRefAndWeakCount::IS_IN_A_WEAK_CONTAINER);
    // FSize counts acquired objects, not FObjects slots, which may still include holes waiting for
    // a repack.
    ++FSize;
  }

  void TAbstractWeakContainer::WeakReleaseObjectImpl(const TWeakAndRefCountable* parObject)
  {
    // When this is the object's last weak reference, DecWeakRef deletes the record, and the
    // in-a-weak-container flag stored in it goes with it.
    parObject->FRefCounts.DecWeakRef();
    sMultiMapObjectAndWeakContainerToPosition->erase(TObjectAndWeakContainer{parObject, this});
    --FSize;
  }

  // Swap-with-last removal that does not keep order: with FObjects [A, B, C], erasing position 0
  // moves C to slot 0, records 0 as C's position, and leaves [C, B].
  void TAbstractWeakContainer::eraseImpl(const TWeakAndRefCountable* parObject, size_t parPosition)
  {
    FObjects[parPosition] = nullptr;
    // While iterators are live, moving entries would shift objects under them, so only a hole is
    // left and the compaction is deferred.
    if (FWeakContainerIteratorCount.FLockCount != 0)
    {
      FRepackWanted = true;
      return;
    }
    const size_t last = FObjects.size() - 1;
    if (parPosition != last)
    {
      TWeakAndRefCountable* moved = FObjects[last];
      FObjects[parPosition] = moved;
      // The tail slot may itself be a hole, which has no map entry to update.
      if (moved != nullptr)
        SetPosition_(moved, parPosition);
    }
    FObjects[last] = nullptr;
    FObjects.pop_back();
  }

  // Assumes the target slot is empty; the moved object's map position is updated and its old slot
  // is nulled.
  void TAbstractWeakContainer::MoveObjectToNULLSlot(size_t parFrom, size_t parTo) const
  {
    if (parFrom == parTo)
      return;
    TWeakAndRefCountable* object = FObjects[parFrom];
    FObjects[parTo] = object;
    if (object != nullptr)
      SetPosition_(object, parTo);
    FObjects[parFrom] = nullptr;
  }

  // Two-index compaction: holes near the front are filled from the non-null entries nearest the
  // back. With [A, null, B, null, C], C moves to slot 1, the scan then meets at index 3, and the
  // array is cut to [A, C, B].
  void TAbstractWeakContainer::RepackIFN() const
  {
    if (!FRepackWanted)
      return;
    size_t i = 0;
    size_t j = FObjects.size();
    // [i, j) is what is left to examine; j is one past the last candidate.
    for (;;)
    {
      while (i < j && FObjects[i] != nullptr)
        ++i;
      while (j > i && FObjects[j - 1] == nullptr)
        --j;
      if (i >= j)
        break;
      MoveObjectToNULLSlot(j - 1, i);
      ++i;
      --j;
    }
    // At this point i equals the number of non-null entries, all of which are packed at the front.
    FObjects.resize(i);
    FRepackWanted = false;
  }

  void TAbstractWeakContainer::DecWeakContainerIteratorCount() const
  {
    // Only the last iterator to leave runs the pending repack.
    if (--FWeakContainerIteratorCount.FLockCount == 0)
      RepackIFN();
  }
}
