/*
 * Exercises the killable framework: units write their id to a shared vector when destroyed and
 * count their functional kills, and watching pointers record each kill they are told about. Each
 * test builds killables, attaches pointers, lists or cleaners to them, then kills or destroys
 * them. It checks the flags, the notifications, the container counts and the order of destruction.
 * The fixture clears the destruction record before each test, so every expectation on gDestroyed_
 * covers only that test.
 */
#include <gtest/gtest.h>

#include <vector>

#include "KovCore/Headers/Killable.h"
#include "TestSupport/CoreStartupEnvironment.h"

using namespace Kovan;

namespace
{
  const ::testing::Environment* const gEnvironment_ = Testing::AddCoreStartupEnvironment();

  // Ids of destroyed units, in destruction order, which is how tests see whether and when a
  // cleaner actually deleted a unit.
  std::vector<int> gDestroyed_;

  class TUnit : public TKillable
  {
  public:
    explicit TUnit(int parId, TKillableCleaner* parCleaner = nullptr) : TKillable(parCleaner), FId(parId) {}
    ~TUnit() override { gDestroyed_.push_back(FId); }
    void KovFonctionalKill() override
    {
      // Counting before chaining to the base keeps the base kill behaviour while letting tests
      // check it ran exactly once.
      ++FFunctionalKills;
      TKillable::KovFonctionalKill();
    }
    int FId;
    int FFunctionalKills = 0;
  };

  // Records the kills it hears of.
  class TWatchingPtr : public TKillablePtr<TUnit>
  {
  public:
    // The static_cast relies on every watcher here pointing only at TUnit objects.
    void OnKilledEvent(TKillable* parKillable) override { FHeard.push_back(static_cast<TUnit*>(parKillable)->FId); }
    std::vector<int> FHeard;
  };

  class KillableTest : public ::testing::Test
  {
  protected:
    KillableTest() { gDestroyed_.clear(); }
  };

  TEST_F(KillableTest, AKillWithoutContainersSetsBothFlagsAndCallsTheCleaner)
  {
    // The delay-delete cleaner keeps the killed unit alive and pending, so its flags can still be
    // read after Kill; it is destroyed only by DeleteAll.
    TKillableCleanerDelayDelete cleaner;
    TUnit* unit = new TUnit(1, &cleaner);
    EXPECT_TRUE(unit->Valide());
    unit->Kill();
    EXPECT_TRUE(unit->Killed());
    EXPECT_TRUE(unit->KillCalled());
    EXPECT_FALSE(unit->Valide());
    EXPECT_EQ(unit->FFunctionalKills, 1);
    EXPECT_EQ(cleaner.PendingCount(), 1u);
    // A null cleaner afterwards: the default one, flags kept.
    unit->SetCleaner(nullptr);
    EXPECT_EQ(unit->Cleaner(), &DefaultCleaner);
    EXPECT_TRUE(unit->Killed() && unit->KillCalled());
    cleaner.DeleteAll();
    EXPECT_EQ(gDestroyed_, std::vector<int>{1});
  }

  TEST_F(KillableTest, AScopedPointerKillsAndTheOtherPointersReadNull)
  {
    // The direct-delete cleaner deletes the unit during the kill, so its destructor has already
    // run when the scope closes.
    TKillableCleanerDirectDelete cleaner;
    TWatchingPtr watcher;
    {
      TScopedKillablePtr<TUnit> owner(new TUnit(7, &cleaner));
      watcher.SetKillable(owner.get());
      // Two containers: the scoped owner and the watcher.
      EXPECT_EQ(owner->ContainerCount(), 2u);
    }
    // Leaving the scope killed the unit, so the watcher was notified with id 7 and now reads null.
    EXPECT_EQ(watcher.get(), nullptr);
    EXPECT_EQ(watcher.FHeard, std::vector<int>{7});
    EXPECT_EQ(gDestroyed_, std::vector<int>{7});
  }

  TEST_F(KillableTest, AContainerDestroyedByANotificationIsSkipped)
  {
    TUnit unit(1);
    // The first pointer's notification destroys the second.
    TWatchingPtr* second = new TWatchingPtr;
    struct TDestroyingPtr : TKillablePtr<TUnit>
    {
      TWatchingPtr** FVictim = nullptr;
      void OnKilledEvent(TKillable*) override
      {
        // Nulling the variable after the delete lets the test check that the notification ran; the
        // kill must then skip the deleted pointer and still reach the third.
        delete *FVictim;
        *FVictim = nullptr;
      }
    } first;
    first.FVictim = &second;
    first.SetKillable(&unit);
    second->SetKillable(&unit);
    TWatchingPtr third;
    third.SetKillable(&unit);
    unit.Kill();
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(third.FHeard, std::vector<int>{1});
    // After the kill, no container entry remains in the global list.
    EXPECT_EQ(GetKillableContainerList().FContainerList.size(), 0u);
  }

  TEST_F(KillableTest, NestedKillsConsumeTheirOwnEntries)
  {
    TUnit inner(2);
    TWatchingPtr innerWatcher;
    innerWatcher.SetKillable(&inner);
    TUnit outer(1);
    struct TKillingPtr : TKillablePtr<TUnit>
    {
      TUnit* FNext = nullptr;
      void OnKilledEvent(TKillable*) override { FNext->Kill(); }
    } killer;
    killer.FNext = &inner;
    killer.SetKillable(&outer);
    TWatchingPtr outerWatcher;
    outerWatcher.SetKillable(&outer);
    // The killer's notification kills inner while outer's kill is still notifying; each watcher
    // must hear only its own unit's id.
    outer.Kill();
    EXPECT_EQ(innerWatcher.FHeard, std::vector<int>{2});
    EXPECT_EQ(outerWatcher.FHeard, std::vector<int>{1});
    EXPECT_TRUE(inner.Killed());
  }

  TEST_F(KillableTest, IterationWhileElementsAreKilledNeitherSkipsNorRepeats)
  {
    TUnit units[] = {TUnit(0), TUnit(1), TUnit(2), TUnit(3), TUnit(4), TUnit(5)};
    TKillableList<TUnit> list;
    for (TUnit& unit : units)
      list.Add(&unit);
    // This iterator is never advanced during the loop; after unit 0 is killed its first Next must
    // yield unit 1, so removals reach every live iterator.
    TKillableList<TUnit>::TIterator other(list); // a second live iterator, left at the start

    std::vector<int> seen;
    TKillableList<TUnit>::TIterator it(list);
    while (it.Next())
    {
      ASSERT_NE(it.Value(), nullptr);
      const int id = it.Value()->FId;
      seen.push_back(id);
      if (id == 2)
      {
        units[2].Kill(); // the current element
        EXPECT_EQ(it.Value(), nullptr);
        units[0].Kill(); // one already visited
        units[4].Kill(); // one ahead: it is gone, not skipped
      }
    }
    // Unit 0 was already visited, unit 2 was current and unit 4 was removed before it was reached,
    // so the ids seen are 0,1,2,3,5 and units 1, 3 and 5 remain.
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 5}));
    EXPECT_EQ(list.size(), 3u);
    ASSERT_TRUE(other.Next());
    EXPECT_EQ(other.Value()->FId, 1);
  }

  TEST_F(KillableTest, CopiesAndClearKeepTheRegistrationsExact)
  {
    TUnit a(1), b(2);
    TKillableList<TUnit> list;
    list.Add(&a);
    list.Add(&b);
    {
      // Copying registers the copy with each unit, so each unit is in two containers.
      TKillableList<TUnit> copy(list);
      EXPECT_EQ(a.ContainerCount(), 2u);
      // Self-assignment must leave both entries and registrations as they were.
      copy = copy;
      EXPECT_EQ(copy.size(), 2u);
      copy.Clear();
      EXPECT_EQ(a.ContainerCount(), 1u);
      // Assigning re-registers the copy, and leaving the scope unregisters it, which brings the
      // count back to 1.
      copy = list;
      EXPECT_EQ(b.ContainerCount(), 2u);
    }
    EXPECT_EQ(b.ContainerCount(), 1u);
    list.Remove(&a);
    EXPECT_EQ(a.ContainerCount(), 0u);
    EXPECT_EQ(list.size(), 1u);
  }

  TEST_F(KillableTest, AKillableDestroyedWithoutAKillLeavesItsContainers)
  {
    TWatchingPtr watcher;
    TKillableList<TUnit> list;
    {
      TUnit unit(3);
      watcher.SetKillable(&unit);
      list.Add(&unit);
      // Adding the same unit twice registers two entries, and destroying the unit removes both.
      list.Add(&unit);
    }
    EXPECT_EQ(watcher.get(), nullptr);
    // A plain destruction nulls the watcher without calling OnKilledEvent.
    EXPECT_TRUE(watcher.FHeard.empty()); // not a kill
    EXPECT_TRUE(list.empty());
  }

  TEST_F(KillableTest, DelayedDeletionKeepsKillOrderAndDefersLateKills)
  {
    TKillableCleanerDelayDelete cleaner;
    TUnit* late = new TUnit(9, &cleaner);
    // Its destruction kills another killable through a scoped pointer.
    struct TOwner : TUnit
    {
      TOwner(int parId, TKillableCleaner* parCleaner, TUnit* parOwned) : TUnit(parId, parCleaner), FOwned(parOwned) {}
      TScopedKillablePtr<TUnit> FOwned;
    };
    TUnit* first = new TUnit(1, &cleaner);
    TOwner* second = new TOwner(2, &cleaner, late);
    // Kill order is second, then first, and DeleteAll destroys them in that order: 2, then 1.
    second->Kill();
    first->Kill();
    EXPECT_TRUE(gDestroyed_.empty());
    cleaner.DeleteAll();
    EXPECT_EQ(gDestroyed_, (std::vector<int>{2, 1}));
    // Destroying unit 2 destroyed its scoped pointer, which killed unit 9 through the same cleaner
    // during DeleteAll; that late kill is kept for the next DeleteAll call.
    EXPECT_EQ(cleaner.PendingCount(), 1u);
    cleaner.DeleteAll();
    EXPECT_EQ(gDestroyed_, (std::vector<int>{2, 1, 9}));
  }
}
