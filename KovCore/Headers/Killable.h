// Objects whose end is announced. Every container that refers to a killable (a
// pointer, a list) registers with it; Kill() first detaches the killable from every
// container, then tells each container still alive, then runs the killable's own
// end-of-life work, and finally hands it to its cleaner, which deletes it at once,
// later in a batch, or leaves it to its owner. A notification may destroy other
// containers of the same killable: those are skipped. Killables, their containers
// and cleaners belong to one thread at a time.
#pragma once
#include <cstddef>
#include <cstdint>

#include "KovBase/AtomicNumeric.h"
#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/KovList.h"
#include "KovCore/Headers/RTTIBase.h"
#include "KovCore/Headers/SingletonPoolAllocator.h"
#include "KovCore/Headers/StackBasedAllocator.h"

namespace Kovan
{
  class IKillableContainer;
  class TKillable;

  class TKillableOnTimerAble : public RTTI::TClassWithVirtualDestructor
  {
  public:
    virtual void OnKillableOnTimer(float parDeltaTime) { (void)parDeltaTime; }
  };

  // Decides what becomes of a killed killable.
  class TKillableCleaner
  {
  public:
    constexpr TKillableCleaner() noexcept = default;
    virtual ~TKillableCleaner() = default;
    TKillableCleaner(const TKillableCleaner&) = delete;
    TKillableCleaner& operator=(const TKillableCleaner&) = delete;

    void Insert(TKillable* parKillable) { DoInsert(parKillable); }
    // Deletes through the virtual destructor; null is ignored.
    static void Delete(TKillable* parKillable);

  protected:
    virtual void DoInsert(TKillable* parKillable) = 0;
  };

  // The killable's owner deletes it.
  class TKillableCleanerDoNothing : public TKillableCleaner
  {
  public:
    constexpr TKillableCleanerDoNothing() noexcept = default;

  protected:
    void DoInsert(TKillable*) override {}
  };

  // Deletes the killable as its kill ends.
  class TKillableCleanerDirectDelete : public TKillableCleaner
  {
  protected:
    void DoInsert(TKillable* parKillable) override { Delete(parKillable); }
  };

  // Keeps killed killables alive until DeleteAll.
  class TKillableCleanerDelayDelete : public TKillableCleaner
  {
  public:
    using TKillableListType = evector<TKillable*, thread_local_allocator<TKillable*>>;

    // Killables still waiting are not deleted.
    ~TKillableCleanerDelayDelete() override = default;
    // Deletes the waiting killables in the order they were killed. Killables killed
    // meanwhile (by these deletions) wait for the next call.
    void DeleteAll();
    size_t PendingCount() const noexcept { return FKillableList.size(); }

  protected:
    void DoInsert(TKillable* parKillable) override { FKillableList.push_back(parKillable); }

  private:
    TKillableListType FKillableList;
  };

  // The cleaner of killables given none.
  extern TKillableCleanerDoNothing DefaultCleaner;

  class TKillable : public TKillableOnTimerAble
  {
  public:
    using container_container_type = evector<IKillableContainer*, thread_local_allocator<IKillableContainer*>>;
    // The two flags kept in the cleaner pointer's low bits.
    static constexpr uintptr_t KILLED = TPointerAndFlags<TKillableCleaner>::Flag1;
    static constexpr uintptr_t KILL_CALLED = TPointerAndFlags<TKillableCleaner>::Flag2;

    // Null gives DefaultCleaner.
    explicit TKillable(TKillableCleaner* parCleaner = nullptr) noexcept;
    // No containers and no flag; the other's cleaner.
    TKillable(const TKillable& parOther) noexcept;
    // Changes nothing: containers and flags belong to the object, not its value.
    TKillable& operator=(const TKillable&) noexcept { return *this; }
    // A killable destroyed without a kill still leaves its containers, so none of
    // them keeps its address; they are not told of a kill.
    ~TKillable() override;

    // Detaches, notifies, runs KovFonctionalKill, then hands the killable to its
    // cleaner, which may delete it: touch nothing of it afterwards.
    void Kill();
    // The killable's own end-of-life work; sets the killed flag.
    virtual void KovFonctionalKill() { SetKilled(); }

    // Null gives DefaultCleaner; the flags are kept.
    void SetCleaner(TKillableCleaner* parCleaner) noexcept;
    TKillableCleaner* Cleaner() const noexcept { return FCleaner.Pointer(); }
    void SetKilled() noexcept { FCleaner.SetFlags(KILLED); }
    void SetKillCalled() noexcept { FCleaner.SetFlags(KILL_CALLED); }
    bool Killed() const noexcept { return FCleaner.HasFlags(KILLED); }
    bool KillCalled() const noexcept { return FCleaner.HasFlags(KILL_CALLED); }
    // Neither flag set.
    bool Valide() const noexcept { return (FCleaner.Storage & (KILLED | KILL_CALLED)) == 0; }

    // For containers: a container may register more than once.
    void InsertInto(IKillableContainer* parContainer) { FContainers.push_back(parContainer); }
    // Removes the last registration of the container; nothing when it has none.
    void RemoveFrom(IKillableContainer* parContainer) noexcept;
    size_t ContainerCount() const noexcept { return FContainers.size(); }

  private:
    container_container_type FContainers;
    TPointerAndFlags<TKillableCleaner> FCleaner;
  };

  // Anything that refers to killables.
  class IKillableContainer
  {
  public:
    // Leaves the kills in progress on this thread, so that they skip it.
    virtual ~IKillableContainer();
    // The killable was killed; it has already left this container.
    virtual void OnKilled(TKillable* parKillable) = 0;
    // Forget the killable, without telling it.
    virtual void DoRemove(TKillable* parKillable) = 0;

  protected:
    IKillableContainer() noexcept = default;
    IKillableContainer(const IKillableContainer&) noexcept = default;
    IKillableContainer& operator=(const IKillableContainer&) noexcept = default;
  };

  // A pointer that reads null once its killable was killed or destroyed.
  class TAbstractKillablePtr : public IKillableContainer
  {
  public:
    TAbstractKillablePtr() noexcept = default;
    TAbstractKillablePtr(const TAbstractKillablePtr& parOther) : IKillableContainer() { SetKillable(parOther.FKillable); }
    TAbstractKillablePtr& operator=(const TAbstractKillablePtr& parOther)
    {
      SetKillable(parOther.FKillable);
      return *this;
    }
    ~TAbstractKillablePtr() override { SetKillable(nullptr); }

    // Leaves the old killable and registers with the new one.
    void SetKillable(TKillable* parKillable);
    TKillable* GetKillable() const noexcept { return FKillable; }

    void OnKilled(TKillable* parKillable) override { OnKilledEvent(parKillable); }
    void DoRemove(TKillable*) override { FKillable = nullptr; }
    // What a pointer does when its killable is killed: nothing by default.
    virtual void OnKilledEvent(TKillable* parKillable) { (void)parKillable; }

  protected:
    TKillable* FKillable = nullptr;
  };

  template <class T = TKillable>
  class TKillablePtr : public TAbstractKillablePtr
  {
  public:
    TKillablePtr() noexcept = default;
    explicit TKillablePtr(T* parKillable) { SetKillable(parKillable); }
    TKillablePtr& operator=(T* parKillable)
    {
      SetKillable(parKillable);
      return *this;
    }

    T* get() const noexcept { return static_cast<T*>(FKillable); }
    T* operator->() const noexcept { return get(); }
    T& operator*() const noexcept { return *get(); }
    explicit operator bool() const noexcept { return FKillable != nullptr; }
  };

  // Kills its killable when it goes.
  template <class T = TKillable>
  class TScopedKillablePtr : public TKillablePtr<T>
  {
  public:
    TScopedKillablePtr() noexcept = default;
    explicit TScopedKillablePtr(T* parKillable) : TKillablePtr<T>(parKillable) {}
    TScopedKillablePtr(const TScopedKillablePtr&) = delete;
    TScopedKillablePtr& operator=(const TScopedKillablePtr&) = delete;
    // The kill makes every pointer, this one too, forget the killable.
    ~TScopedKillablePtr() override
    {
      if (this->FKillable != nullptr)
        this->FKillable->Kill();
    }
  };

  class TAbstractKillableListIteratorBase;

  // A list of killables in insertion order; a killed element leaves it at once, and
  // the list's live iterators stay on course.
  class TAbstractKillableList : public IKillableContainer
  {
  public:
    using killable_container_type = evector<TKillable*, thread_local_allocator<TKillable*>>;
    using iterator_container_type = evector<TAbstractKillableListIteratorBase*, thread_local_allocator<TAbstractKillableListIteratorBase*>>;

    TAbstractKillableList() noexcept = default;
    // The other's elements, in order, each with this list registered.
    TAbstractKillableList(const TAbstractKillableList& parOther);
    TAbstractKillableList& operator=(const TAbstractKillableList& parOther);
    // Iterators must go before their list.
    ~TAbstractKillableList() override;

    void Add(TKillable* parKillable);
    // Takes the first occurrence out of the list, which then leaves the killable.
    void Remove(TKillable* parKillable);
    // Sends every iterator back to the start and leaves every element.
    void Clear();
    size_t size() const noexcept { return FKillableContainer.size(); }
    bool empty() const noexcept { return FKillableContainer.size() == 0; }
    TKillable* operator[](size_t parIndex) const noexcept { return FKillableContainer[parIndex]; }

    void OnKilled(TKillable* parKillable) override { OnKilledEvent(parKillable); }
    // Takes the first occurrence out; the iterators keep their next element, and one
    // whose current element it was reads null. An absent killable changes nothing.
    void DoRemove(TKillable* parKillable) override;
    virtual void OnKilledEvent(TKillable* parKillable) { (void)parKillable; }

  private:
    friend class TAbstractKillableListIteratorBase;
    void AttachIterator_(TAbstractKillableListIteratorBase* parIterator);
    void DetachIterator_(TAbstractKillableListIteratorBase* parIterator) noexcept;
    template <class F>
    void ForEachIterator_(F&& parFunction);

    TAbstractKillableListIteratorBase* FLastCreatedIterator = nullptr;
    // The other live iterators.
    iterator_container_type FIteratorContainer;
    killable_container_type FKillableContainer;
  };

  // Walks a list with Next(); its list may change meanwhile.
  class TAbstractKillableListIteratorBase
  {
  public:
    explicit TAbstractKillableListIteratorBase(TAbstractKillableList& parList);
    ~TAbstractKillableListIteratorBase();
    TAbstractKillableListIteratorBase(const TAbstractKillableListIteratorBase&) = delete;
    TAbstractKillableListIteratorBase& operator=(const TAbstractKillableListIteratorBase&) = delete;

    // Makes the next element current; false at the end.
    bool Next();
    // The current element; null before the first Next, at the end, or once it left the list.
    TKillable* Value() const noexcept { return FValue; }

  private:
    friend class TAbstractKillableList;
    TAbstractKillableList& FKillableList;
    size_t FIndex = 0; // of the next element
    TKillable* FValue = nullptr;
  };

  template <class T>
  class TKillableList : public TAbstractKillableList
  {
  public:
    void Add(T* parKillable) { TAbstractKillableList::Add(parKillable); }
    T* operator[](size_t parIndex) const noexcept { return static_cast<T*>(TAbstractKillableList::operator[](parIndex)); }

    class TIterator : public TAbstractKillableListIteratorBase
    {
    public:
      explicit TIterator(TKillableList& parList) : TAbstractKillableListIteratorBase(parList) {}
      T* Value() const noexcept { return static_cast<T*>(TAbstractKillableListIteratorBase::Value()); }
    };
  };

  // The containers of the kills in progress on one thread, innermost kill first.
  class TKillableContainerList
  {
  public:
    virtual ~TKillableContainerList() = default;
    elist<const IKillableContainer*, singleton_pool_allocator<const IKillableContainer*>> FContainerList;
  };

  // The calling thread's list, created on first use and deleted at thread exit.
  TKillableContainerList& GetKillableContainerList();
  TKillableContainerList* GetKillableContainerList_IFP() noexcept;
  inline void InitKillableContainerList() noexcept {}
}
