/*
 * Killable objects keep a list of the containers that hold them, and each container (a single
 * pointer or a list) drops its entry when the object is killed or destroyed. Kill first removes
 * the object from all its containers. It then notifies each one in turn through a per-thread stack
 * of pending containers, so a container destroyed during a notification is skipped. Finally it
 * hands the object to its cleaner. Lists keep their live iterators valid as entries vanish,
 * holding the newest iterator in a field and older ones in a vector.
 */
#include "KovCore/Headers/Killable.h"

#include <utility>

namespace Kovan
{
  // Used whenever a null cleaner is given to a killable's constructor or to SetCleaner.
  constinit TKillableCleanerDoNothing DefaultCleaner;

  namespace
  {
    // Trivial, so it can be read even while the thread's other objects are being destroyed.
    constinit thread_local TKillableContainerList* tKillableContainerList_ = nullptr;

    // Destroying it deletes the thread's list and nulls the pointer, so later
    // GetKillableContainerList_IFP calls on this thread return null.
    struct TKillableContainerListReleaser_
    {
      ~TKillableContainerListReleaser_()
      {
        delete tKillableContainerList_;
        tKillableContainerList_ = nullptr;
      }
    };
    thread_local TKillableContainerListReleaser_ tKillableContainerListReleaser_;
  }

  TKillableContainerList& GetKillableContainerList()
  {
    // Created lazily, so a thread that never kills an object held by a container never allocates a
    // list.
    if (tKillableContainerList_ == nullptr)
    {
      tKillableContainerList_ = new TKillableContainerList();
      (void)&tKillableContainerListReleaser_; // built with the list, so it deletes it at thread exit
    }
    return *tKillableContainerList_;
  }

  // Returns null before the first GetKillableContainerList on this thread and after the list is
  // released at thread exit; it never creates one.
  TKillableContainerList* GetKillableContainerList_IFP() noexcept { return tKillableContainerList_; }

  // --- cleaners ----------------------------------------------------------------------

  void TKillableCleaner::Delete(TKillable* parKillable) { delete parKillable; }

  void TKillableCleanerDelayDelete::DeleteAll()
  {
    // Moving the list out and resetting it means entries added to FKillableList during the
    // deletions land in the fresh list and wait for the next call, while the walk below is
    // unaffected.
    TKillableListType pending(std::move(FKillableList));
    FKillableList = TKillableListType();
    for (TKillable* killable : pending)
    {
      // Null entries are skipped.
      if (killable != nullptr)
        Delete(killable);
    }
  }

  // --- killable ----------------------------------------------------------------------

  TKillable::TKillable(TKillableCleaner* parCleaner) noexcept { FCleaner.SetPointer(parCleaner != nullptr ? parCleaner : &DefaultCleaner); }

  // The copy takes the source's cleaner but none of its container memberships.
  TKillable::TKillable(const TKillable& parOther) noexcept : TKillableOnTimerAble(parOther)
  {
    FCleaner.SetPointer(parOther.FCleaner.Pointer());
  }

  TKillable::~TKillable()
  {
    // The vector is moved out before the walk, so changes made to FContainers during the DoRemove
    // calls cannot disturb it.
    if (FContainers.size() == 0)
      return;
    container_container_type containers(std::move(FContainers));
    for (IKillableContainer* container : containers)
      container->DoRemove(this);
  }

  void TKillable::SetCleaner(TKillableCleaner* parCleaner) noexcept { FCleaner.SetPointer(parCleaner != nullptr ? parCleaner : &DefaultCleaner); }

  // Searches from the back and erases only the last matching entry, so a container listed twice
  // needs two calls; an unknown container is ignored.
  void TKillable::RemoveFrom(IKillableContainer* parContainer) noexcept
  {
    for (size_t i = FContainers.size(); i > 0; --i)
    {
      if (FContainers[i - 1] == parContainer)
      {
        FContainers.erase(i - 1);
        return;
      }
    }
  }

  void TKillable::Kill()
  {
    // Marked before any container hears of the kill.
    SetKillCalled();
    if (FContainers.size() != 0)
    {
      // Containers registering during the kill start a new vector.
      container_container_type containers(std::move(FContainers));
      // Every container forgets the killable before any of them hears of the kill.
      for (IKillableContainer* container : containers)
        container->DoRemove(this);
      // On top of the thread's list, in order: a container destroyed by a
      // notification takes its entries out, and its turn is then skipped. Nested
      // kills consume their own entries before returning.
      auto& threadList = GetKillableContainerList().FContainerList;
      // Each insert goes before the old head, so the new entries keep the order of containers:
      // containers A and B on an empty list give A then B.
      const auto outerHead = threadList.begin();
      for (IKillableContainer* container : containers)
        threadList.insert(outerHead, container);
      for (IKillableContainer* container : containers)
      {
        if (!threadList.empty() && threadList.front() == container)
        {
          threadList.pop_front();
          // Popped before OnKilled, so a kill nested inside the notification sees this container
          // as already consumed.
          container->OnKilled(this);
        }
      }
    }
    KovFonctionalKill();
    // The cleaner gets the object only after every notification and KovFonctionalKill have run.
    FCleaner.Pointer()->Insert(this);
  }

  IKillableContainer::~IKillableContainer()
  {
    // Takes this container's pending entries off the thread's list so a running Kill skips it; the
    // _IFP getter keeps a destruction after thread-exit release from recreating the list.
    if (TKillableContainerList* list = GetKillableContainerList_IFP())
      list->FContainerList.remove(this);
  }

  // --- pointer -----------------------------------------------------------------------

  void TAbstractKillablePtr::SetKillable(TKillable* parKillable)
  {
    // Setting the same killable is a no-op, so it is not unregistered and registered again.
    if (parKillable == FKillable)
      return;
    if (FKillable != nullptr)
      FKillable->RemoveFrom(this);
    // FKillable stays null while InsertInto runs, so if that throws the pointer names nothing
    // rather than an object it is not registered with.
    FKillable = nullptr;
    if (parKillable != nullptr)
    {
      parKillable->InsertInto(this);
      FKillable = parKillable;
    }
  }

  // --- list --------------------------------------------------------------------------

  TAbstractKillableList::TAbstractKillableList(const TAbstractKillableList& parOther) : IKillableContainer()
  {
    try
    {
      for (TKillable* killable : parOther.FKillableContainer)
        Add(killable);
    }
    catch (...)
    {
      // A throwing constructor runs no destructor, so the killables already added must be
      // unregistered here.
      Clear();
      throw;
    }
  }

  TAbstractKillableList& TAbstractKillableList::operator=(const TAbstractKillableList& parOther)
  {
    if (this == &parOther)
      return *this;
    Clear();
    for (TKillable* killable : parOther.FKillableContainer)
      Add(killable);
    return *this;
  }

  TAbstractKillableList::~TAbstractKillableList()
  {
    Clear();
    FIteratorContainer.Clear_ReleaseMemory();
    FKillableContainer.Clear_ReleaseMemory();
  }

  void TAbstractKillableList::Add(TKillable* parKillable)
  {
    // Pushed first because push_back may throw while nothing is registered yet; if InsertInto
    // throws instead, the push is undone.
    FKillableContainer.push_back(parKillable);
    try
    {
      parKillable->InsertInto(this);
    }
    catch (...)
    {
      FKillableContainer.pop_back();
      throw;
    }
  }

  void TAbstractKillableList::Remove(TKillable* parKillable)
  {
    // Unregisters only if DoRemove found the entry, so removing a killable that is not in the list
    // leaves its records alone.
    const size_t before = FKillableContainer.size();
    DoRemove(parKillable);
    if (FKillableContainer.size() != before)
      parKillable->RemoveFrom(this);
  }

  template <class F>
  void TAbstractKillableList::ForEachIterator_(F&& parFunction)
  {
    if (FLastCreatedIterator != nullptr)
      parFunction(*FLastCreatedIterator);
    for (TAbstractKillableListIteratorBase* iterator : FIteratorContainer)
      parFunction(*iterator);
  }

  void TAbstractKillableList::Clear()
  {
    // Every live iterator restarts at index 0 with no current value.
    ForEachIterator_([](TAbstractKillableListIteratorBase& parIterator) {
      parIterator.FIndex = 0;
      parIterator.FValue = nullptr;
    });
    for (TKillable* killable : FKillableContainer)
      killable->RemoveFrom(this);
    FKillableContainer.clear();
  }

  void TAbstractKillableList::DoRemove(TKillable* parKillable)
  {
    size_t position = 0;
    // Only the first occurrence is removed.
    while (position < FKillableContainer.size() && FKillableContainer[position] != parKillable)
      ++position;
    if (position == FKillableContainer.size())
      return;
    FKillableContainer.erase(position);
    // Iterators past the gap shift back one; an iterator whose current value was the removed entry
    // loses it. For [a,b,c] with FIndex 2 and FValue b, removing b gives FIndex 1 and FValue null,
    // and removing a gives FIndex 1 with FValue still b; either way the next Next returns c.
    ForEachIterator_([position](TAbstractKillableListIteratorBase& parIterator) {
      if (parIterator.FIndex > position)
      {
        if (parIterator.FIndex == position + 1)
          parIterator.FValue = nullptr;
        --parIterator.FIndex;
      }
    });
  }

  void TAbstractKillableList::AttachIterator_(TAbstractKillableListIteratorBase* parIterator)
  {
    // Only the previous newest moves into the vector, so a single live iterator never touches it.
    if (FLastCreatedIterator != nullptr)
      FIteratorContainer.push_back(FLastCreatedIterator);
    FLastCreatedIterator = parIterator;
  }

  void TAbstractKillableList::DetachIterator_(TAbstractKillableListIteratorBase* parIterator) noexcept
  {
    // Detaching the newest promotes the vector's last entry; other iterators are searched for from
    // the back, where recent ones sit.
    if (FLastCreatedIterator == parIterator)
    {
      FLastCreatedIterator = nullptr;
      if (FIteratorContainer.size() != 0)
      {
        FLastCreatedIterator = FIteratorContainer.back();
        FIteratorContainer.pop_back();
      }
      return;
    }
    for (size_t i = FIteratorContainer.size(); i > 0; --i)
    {
      if (FIteratorContainer[i - 1] == parIterator)
      {
        FIteratorContainer.erase(i - 1);
        return;
      }
    }
  }

  // --- iterator ----------------------------------------------------------------------

  TAbstractKillableListIteratorBase::TAbstractKillableListIteratorBase(TAbstractKillableList& parList) : FKillableList(parList)
  {
    FKillableList.AttachIterator_(this);
  }

  TAbstractKillableListIteratorBase::~TAbstractKillableListIteratorBase() { FKillableList.DetachIterator_(this); }

  // Reads the entry at FIndex and then advances, so after a true result FValue is element
  // FIndex-1; at the end FValue is cleared.
  bool TAbstractKillableListIteratorBase::Next()
  {
    if (FIndex < FKillableList.FKillableContainer.size())
    {
      FValue = FKillableList.FKillableContainer[FIndex];
      ++FIndex;
      return true;
    }
    FValue = nullptr;
    return false;
  }
}
