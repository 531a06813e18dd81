/*
 * Tests how TWeakContainer tracks objects that can die while they are still members. Each Add puts
 * one entry per object-and-container pair into the global registry that RegistrySize counts, and
 * records the object's slot position. When an object dies, every container holding it erases it,
 * and the object's count goes back to its packed form. A death outside iteration fills the hole by
 * moving the last slot into it at once. During ForEach the holes stay until the outermost
 * iteration ends.
 */
#include <gtest/gtest.h>

#include <vector>

#include "KovCore/Headers/Singleton.h"
#include "KovCore/Headers/SpecificHeapAllocators.h"
#include "KovCore/Headers/WeakContainer.h"
#include "TestSupport/CoreTestEnvironment.h"

using namespace Kovan;

namespace
{
  // Kept at namespace scope so the registration runs during static initialisation, before any test
  // here starts.
  const auto* const sEnvironment = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::WeakContainers);

  struct TObject : TWeakAndRefCountable
  {
    virtual ~TObject() = default;
  };

  // Counts the erase calls a death makes.
  class TCountingContainer : public TWeakContainer<TObject>
  {
  public:
    // Counts first and then calls the base, so the object is still removed; each death should add
    // exactly one to each container that held the object.
    void untyped_erase(const TWeakAndRefCountable* parObject, size_t parPosition) override
    {
      ++FErases;
      TWeakContainer<TObject>::untyped_erase(parObject, parPosition);
    }
    // Every live object's registry position names its slot.
    void ExpectPositionsMatchSlots() const
    {
      // ASSERT_NE returns from this helper on a null slot, so it never looks up the position of a
      // null entry.
      for (size_t i = 0; i < FObjects.size(); ++i)
      {
        ASSERT_NE(FObjects[i], nullptr);
        EXPECT_EQ(GetPosInContainer(FObjects[i]), i);
      }
      // FSize matches the slot count only while no holes are pending, so this check holds only
      // outside iterations.
      EXPECT_EQ(FObjects.size(), FSize);
    }
    size_t Slots() const { return FObjects.size(); }
    int FErases = 0;
  };

  // One entry per object-and-container pair, not one per object.
  size_t RegistrySize() { return MultiMapObjectAndWeakContainerToPosition()->size(); }
}

TEST(WeakContainerTest, DeathRemovesTheObjectFromEveryContainerAndFoldsItsCountBack)
{
  TCountingContainer first, second;
  refptr<TObject> keep(new TObject);
  TObject* dying = new TObject;
  refptr<TObject> holder(dying);
  first.Add(dying);
  // A second Add of the same object leaves one slot; with keep added below, the size is 2, not 3.
  first.Add(dying);
  second.Add(dying);
  first.Add(keep.get());
  EXPECT_EQ(first.size(), 2u);
  // Belonging to a container moves the counts out of the packed word into a separate record.
  ASSERT_FALSE(dying->FRefCounts.IsPacked());
  TAdditionalRefAndWeakCount* record = dying->FRefCounts.Additional();
  // One weak count per container, first and second; the duplicate Add does not count again.
  EXPECT_EQ(record->FWeakCount, 2u);
  // The single refptr holder gives a count of 1, stored doubled as 2.
  EXPECT_EQ(record->FRefCountTimesTwo, 2);
  EXPECT_TRUE(record->FPointedObjectAndIsInAWeakContainerFlag.HasFlags(TAdditionalRefAndWeakCount::IS_IN_A_WEAK_CONTAINER));
  EXPECT_TRUE(first.Contains(dying));
  EXPECT_EQ(second.GetPosInContainer(dying), 0u);
  // Three entries: dying in first, dying in second, and keep in first.
  EXPECT_EQ(RegistrySize(), 3u);

  // Dropping the last reference destroys dying, which triggers one erase in each container.
  holder = nullptr;
  EXPECT_EQ(first.FErases, 1);
  EXPECT_EQ(second.FErases, 1);
  EXPECT_EQ(first.size(), 1u);
  EXPECT_EQ(second.size(), 0u);
  EXPECT_EQ(RegistrySize(), 1u);
  first.ExpectPositionsMatchSlots();
  // dying held slot 0 and keep held slot 1; filling the hole moved keep down to slot 0.
  EXPECT_EQ(first.GetPosInContainer(keep.get()), 0u);

  // A member leaving its only container goes back to the packed word.
  first.Remove(keep.get());
  EXPECT_TRUE(keep->FRefCounts.IsPacked());
  // One reference, kept by keep, packs as 1 * 2 + 1 = 3.
  EXPECT_EQ(keep->FRefCounts.FRefCountTimeTwoPlusOneOrAdditionalRefAndWeakCount, 3);
  EXPECT_EQ(RegistrySize(), 0u);
}

TEST(WeakContainerTest, AbsentObjectHasNoPosition)
{
  TCountingContainer container;
  TObject outsider;
  // size_t(-1) is the answer for an object that is not a member.
  EXPECT_EQ(container.GetPosInContainer(&outsider), size_t(-1));
  EXPECT_FALSE(container.Contains(&outsider));
  // Removing a non-member is a no-op and makes no erase call.
  container.Remove(&outsider);
  EXPECT_EQ(container.FErases, 0);
}

TEST(WeakContainerTest, DeathsDuringIterationLeaveHolesClosedWhenTheLastIterationEnds)
{
  TCountingContainer container;
  std::vector<refptr<TObject>> objects;
  // Seven members fill slots 0 to 6 in order.
  for (int i = 0; i < 7; ++i)
  {
    objects.emplace_back(new TObject);
    container.Add(objects.back().get());
  }
  int visited = 0;
  container.ForEach(
    [&](TObject* parObject)
    {
      ++visited;
      if (parObject == objects[0].get())
      {
        // Kill the first, the fourth and the last while iterating, one inside a nested iteration.
        objects[0] = nullptr;
        // This nested iteration ends while the outer one is still running, so it must not close
        // the holes; the slot count is still 7 below.
        container.ForEach([&](TObject*) {});
        container.ForEach(
          [&](TObject* parInner)
          {
            if (parInner == objects[3].get())
              objects[3] = nullptr;
          });
        objects[6] = nullptr;
        // Three objects are dead, yet no slot has been reclaimed mid-iteration.
        EXPECT_EQ(container.Slots(), 7u);
      }
    });
  // The dead ones were skipped.
  EXPECT_EQ(visited, 5);
  // 7 minus the 3 deaths; object 0 counts as visited, and the visits to 1, 2, 4 and 5 make 5,
  // while 3 and 6 were skipped.
  EXPECT_EQ(container.size(), 4u);
  EXPECT_EQ(container.Slots(), 4u);
  container.ExpectPositionsMatchSlots();

  // Outside iterations a death moves the last slot into the hole at once.
  objects[1] = nullptr;
  EXPECT_EQ(container.Slots(), 3u);
  container.ExpectPositionsMatchSlots();
}

TEST(WeakContainerTest, ObjectDeletedWithoutARefPtrStillLeavesItsContainers)
{
  TCountingContainer container;
  TObject* object = new TObject;
  container.Add(object);
  // A plain delete still unregisters the object from its containers and from the registry.
  delete object;
  EXPECT_EQ(container.size(), 0u);
  EXPECT_EQ(RegistrySize(), 0u);
}
