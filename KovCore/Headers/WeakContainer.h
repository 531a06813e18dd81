// Weak containers hold counted objects without owning them. One process-wide registry
// maps (object, container) to the object's slot, so that an object that dies is taken
// out of every container that holds it. Single-threaded, like the counts it uses.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/KovPtr.h"
#include "KovCore/Headers/SingletonPoolAllocator.h"

namespace Kovan
{
  class TAbstractWeakContainer;

  struct TObjectAndWeakContainer
  {
    const TWeakAndRefCountable* Object;
    TAbstractWeakContainer* WeakContainer;

    // Ordered by object, then by container, as addresses.
    friend bool operator<(const TObjectAndWeakContainer& a, const TObjectAndWeakContainer& b)
    {
      if (a.Object != b.Object)
        return std::less<const void*>()(a.Object, b.Object);
      return std::less<const void*>()(a.WeakContainer, b.WeakContainer);
    }
  };

  using TMultiMapObjectAndWeakContainerToPosition =
    std::multimap<TObjectAndWeakContainer, size_t, std::less<TObjectAndWeakContainer>,
                  singleton_pool_allocator<std::pair<const TObjectAndWeakContainer, size_t>>>;

  // Creates the empty registry; the core start-up calls it after the singleton manager's start-up.
  void WeakContainers_Startup();
  // Frees every entry and the registry; the core clean-up calls it before the singleton manager's clean-up.
  void WeakContainers_Cleanup();
  // Null outside the start-up/clean-up span.
  TMultiMapObjectAndWeakContainerToPosition* MultiMapObjectAndWeakContainerToPosition();

  // A plain use counter.
  struct TTrivialCounter
  {
    uint32_t FLockCount = 0;
  };

  class TAbstractWeakContainer
  {
  public:
    static constexpr size_t NOT_IN_CONTAINER = size_t(-1);

    TAbstractWeakContainer() = default;
    // Frees the slots; memberships still held are not released.
    virtual ~TAbstractWeakContainer() = default;
    TAbstractWeakContainer(const TAbstractWeakContainer&) = delete;
    TAbstractWeakContainer& operator=(const TAbstractWeakContainer&) = delete;

    // Removes a dying object from its slot (eraseImpl) and its registry entry (WeakReleaseObjectImpl).
    virtual void untyped_erase(const TWeakAndRefCountable* parObject, size_t parPosition) = 0;

    // The slot of the object, or NOT_IN_CONTAINER.
    size_t GetPosInContainer(const TWeakAndRefCountable* parObject) const;
    bool Contains(const TWeakAndRefCountable* parObject) const;
    size_t size() const { return FSize; }

  protected:
    // Records that the object sits at parPosition of this container.
    void WeakAcquireObjectImpl(const TWeakAndRefCountable* parObject, size_t parPosition);
    // Drops the object's membership of this container.
    void WeakReleaseObjectImpl(const TWeakAndRefCountable* parObject);
    // Empties the object's slot; outside iterations the last slot fills the hole.
    void eraseImpl(const TWeakAndRefCountable* parObject, size_t parPosition);
    void MoveObjectToNULLSlot(size_t parFrom, size_t parTo) const;
    // Closes the holes left by deaths during iterations.
    void RepackIFN() const;
    void IncWeakContainerIteratorCount() const { ++FWeakContainerIteratorCount.FLockCount; }
    void DecWeakContainerIteratorCount() const;

    size_t FSize = 0;
    mutable evector<TWeakAndRefCountable*> FObjects;
    mutable TTrivialCounter FWeakContainerIteratorCount;
    TTrivialCounter FDoNotAllowObjectDeathLocks;
    TTrivialCounter FDoNotAllowObjectAddLocks;
    mutable bool FRepackWanted = false;

  private:
    void SetPosition_(const TWeakAndRefCountable* parObject, size_t parPosition) const;
  };

  // A weak container of T objects in slots; an iteration in progress leaves holes (null
  // slots) where objects die, closed when the last iteration ends.
  template <class T>
  class TWeakContainer : public TAbstractWeakContainer
  {
  public:
    ~TWeakContainer() override { clear(); }

    // Adds the object when it is not yet in this container.
    void Add(T* parObject)
    {
      if (parObject == nullptr || Contains(parObject))
        return;
      FObjects.push_back(parObject);
      WeakAcquireObjectImpl(parObject, FObjects.size() - 1);
    }
    // Removes the object when it is in this container.
    void Remove(T* parObject)
    {
      const size_t position = GetPosInContainer(parObject);
      if (position != NOT_IN_CONTAINER)
        untyped_erase(parObject, position);
    }
    void clear()
    {
      while (FSize != 0)
      {
        size_t i = FObjects.size();
        while (i != 0 && FObjects[i - 1] == nullptr)
          --i;
        if (i == 0)
          break;
        untyped_erase(FObjects[i - 1], i - 1);
      }
    }

    // Calls parFunction on every live object; objects that die meanwhile are skipped.
    template <class F>
    void ForEach(F&& parFunction) const
    {
      IncWeakContainerIteratorCount();
      struct TEnd_
      {
        const TWeakContainer* Container;
        ~TEnd_() { Container->DecWeakContainerIteratorCount(); }
      } end{this};
      for (size_t i = 0; i < FObjects.size(); ++i)
        if (FObjects[i] != nullptr)
          parFunction(static_cast<T*>(FObjects[i]));
    }

    void untyped_erase(const TWeakAndRefCountable* parObject, size_t parPosition) override
    {
      eraseImpl(parObject, parPosition);
      WeakReleaseObjectImpl(parObject);
    }
  };
}
