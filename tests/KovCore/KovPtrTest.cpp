/*
 * Tests the reference-counting bases and smart pointers. It covers the packed count word of
 * TWeakAndRefCountable and the separate record it moves to while weak references exist, the
 * thread-safe and simple counted bases, and refptr assignment, swap and move. It also covers
 * safeptr as a pointer that counts nothing, scopedptr reset order and custom deleters, the RTTI
 * object description, and removal from a TWeakContainer when the object dies. sDestroyed counts
 * destructor calls and is reset before each test that reads it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/KovPtr.h"
#include "KovCore/Headers/RTTIBase.h"
#include "KovCore/Headers/Singleton.h"
#include "KovCore/Headers/SpecificHeapAllocators.h"
#include "KovCore/Headers/WeakContainer.h"
#include "TestSupport/CoreTestEnvironment.h"

using namespace Kovan;

namespace
{
  const auto* const sEnvironment = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Strings);

  int sDestroyed = 0;

  struct TCounted : TWeakAndRefCountable
  {
    virtual ~TCounted() { ++sDestroyed; }
  };
  struct TDerivedCounted : TCounted
  {
    int Payload = 7;
  };
  struct TCountedThreadSafe : TRefCountableThreadSafe
  {
    virtual ~TCountedThreadSafe() { ++sDestroyed; }
  };
  struct TSimpleCounted : TObjectWithRefcount
  {
    ~TSimpleCounted() override { ++sDestroyed; }
  };

  ptrdiff_t Word(const TWeakAndRefCountable& parObject) { return parObject.FRefCounts.FRefCountTimeTwoPlusOneOrAdditionalRefAndWeakCount; }
}

TEST(RefCountTest, PackedWordCountsTwoPerStrongReference)
{
  sDestroyed = 0;
  TCounted* object = new TCounted;
  // A fresh object's word is 1; each strong reference adds 2, giving 3 and then 5.
  EXPECT_EQ(Word(*object), 1);
  {
    refptr<TCounted> a(object);
    EXPECT_EQ(Word(*object), 3);
    refptr<TCounted> b(a);
    EXPECT_EQ(Word(*object), 5);
    b = nullptr;
    EXPECT_EQ(Word(*object), 3);
    EXPECT_EQ(sDestroyed, 0);
  }
  // Leaving the scope drops a, the last reference, which deletes the object.
  EXPECT_EQ(sDestroyed, 1);
}

TEST(RefCountTest, WeakReferenceMovesTheCountIntoARecordAndBack)
{
  sDestroyed = 0;
  refptr<TCounted> a(new TCounted);
  refptr<TCounted> b(a);
  TPackedRefAndWeakCount& counts = a->FRefCounts;
  counts.AddWeakRef();
  // The first weak reference moves the counts into a separate record and leaves an even word in
  // the object.
  ASSERT_FALSE(counts.IsPacked());
  TAdditionalRefAndWeakCount* record = counts.Additional();
  EXPECT_EQ(Word(*a) % 2, 0);
  // The record also counts two per strong reference: the two refptrs give 4, next to one weak
  // reference.
  EXPECT_EQ(record->FRefCountTimesTwo, 4);
  EXPECT_EQ(record->FWeakCount, 1u);
  EXPECT_EQ(record->FPointedObjectAndIsInAWeakContainerFlag.Storage, 0u);

  // Strong references count in the record while it exists.
  {
    refptr<TCounted> c(a);
    EXPECT_EQ(record->FRefCountTimesTwo, 6);
    counts.AddWeakRef();
    EXPECT_EQ(record->FWeakCount, 2u);
    counts.DecWeakRef();
  }
  EXPECT_EQ(record->FRefCountTimesTwo, 4);
  counts.DecWeakRef();
  // Dropping the last weak reference folds the count back into the word: 2 × 2 + 1 = 5 for the two
  // strong references.
  EXPECT_TRUE(counts.IsPacked());
  EXPECT_EQ(Word(*a), 5);
  EXPECT_EQ(sDestroyed, 0);
}

TEST(RefCountTest, LastReleaseDeletesThroughTheVirtualDestructorForEveryCountedBase)
{
  sDestroyed = 0;
  {
    refptr<TCounted> base(new TDerivedCounted);
    refptr<TDerivedCounted> derived(static_cast<TDerivedCounted*>(base.get()));
    refptr<TCounted> converted = derived;
    // refptrs of base, derived and converted types share one count: 3 × 2 + 1 = 7.
    EXPECT_EQ(Word(*base), 7);
  }
  EXPECT_EQ(sDestroyed, 1);

  TCountedThreadSafe* shared = new TCountedThreadSafe;
  {
    refptr<TCountedThreadSafe> a(shared);
    refptr<TCountedThreadSafe> b(a);
    // The thread-safe base counts one per reference, not two.
    EXPECT_EQ(shared->FRefCounts.load(), 2u);
  }
  EXPECT_EQ(sDestroyed, 2);

  TSimpleCounted* simple = new TSimpleCounted;
  simple->IncRef();
  simple->IncRef();
  // TObjectWithRefcount deletes itself only when DecRef brings its count to zero.
  simple->DecRef();
  EXPECT_EQ(sDestroyed, 2);
  simple->DecRef();
  EXPECT_EQ(sDestroyed, 3);
}

TEST(RefPtrTest, AssignmentSwapAndOrder)
{
  sDestroyed = 0;
  TCounted* x = new TCounted;
  TCounted* y = new TCounted;
  refptr<TCounted> a(x), b(y);
  // Self-assignment leaves one reference, word 3.
  a = a;
  EXPECT_EQ(Word(*x), 3);
  a.Swap(b);
  EXPECT_EQ(a.get(), y);
  EXPECT_EQ(b.get(), x);
  // Ordering compares the held addresses.
  EXPECT_EQ(a < b, y < x);
  // a held y alone, so assigning x to it deletes y; x now has two references, word 5.
  a = b;
  EXPECT_EQ(sDestroyed, 1);
  EXPECT_EQ(Word(*x), 5);
  // Moving hands the reference over: a becomes empty and the word stays 5.
  refptr<TCounted> c(std::move(a));
  EXPECT_TRUE(!a);
  EXPECT_TRUE(c);
  EXPECT_EQ(Word(*x), 5);
  b = nullptr;
  c = nullptr;
  EXPECT_EQ(sDestroyed, 2);
}

TEST(SafePtrTest, CountsNothingAndKeepsItsAddressWhenTheObjectDies)
{
  sDestroyed = 0;
  TCounted* object = new TCounted;
  safeptr<TCounted> weak;
  {
    refptr<TCounted> strong(object);
    weak = strong;
    safeptr<TCounted> copy(weak);
    // Word 3 is one strong reference only: neither safeptr adds to the count.
    EXPECT_EQ(Word(*object), 3);
    EXPECT_TRUE(copy == weak);
  }
  EXPECT_EQ(sDestroyed, 1);
  // After the object dies the safeptr still holds its old address and tests as non-null; nothing
  // resets it.
  EXPECT_EQ(weak.get(), object);
  EXPECT_FALSE(!weak);
}

namespace
{
  // Records each deleted value and what the owner named in sOwner held at that moment, so the test
  // can see the order of steps inside reset.
  struct TRecordingDeleter
  {
    static inline std::vector<int> sDeleted;
    static inline const void* sOwnerWhenDeleting = nullptr;
    static inline const scopedptr<int, TRecordingDeleter>* sOwner = nullptr;
    void operator()(int* p) const
    {
      sDeleted.push_back(*p);
      sOwnerWhenDeleting = sOwner->get();
      delete p;
    }
  };
}

TEST(ScopedPtrTest, ResetStoresTheNewObjectBeforeDeletingTheOld)
{
  TRecordingDeleter::sDeleted.clear();
  {
    scopedptr<int, TRecordingDeleter> owner(new int(1));
    TRecordingDeleter::sOwner = &owner;
    int* second = new int(2);
    owner.reset(second);
    EXPECT_EQ(TRecordingDeleter::sDeleted, std::vector<int>{1});
    // Inside the deleter the owner already returned the new pointer, so reset stores first and
    // deletes after.
    EXPECT_EQ(TRecordingDeleter::sOwnerWhenDeleting, second);
    EXPECT_EQ(*owner, 2);
    scopedptr<int, TRecordingDeleter> moved(std::move(owner));
    EXPECT_TRUE(!owner);
    // The deleter runs at scope end through moved, so sOwner must name that live owner instead of
    // the emptied one.
    TRecordingDeleter::sOwner = &moved;
  }
  // Value 2 is deleted once, by moved, and the emptied owner deletes nothing.
  EXPECT_EQ(TRecordingDeleter::sDeleted, (std::vector<int>{1, 2}));

  sDestroyed = 0;
  {
    scopedptr<TCounted> counted(new TDerivedCounted);
    // The object placed in LongLastingAlloc memory is destroyed by longlasting_scopedptr, so both
    // objects count toward sDestroyed.
    longlasting_scopedptr<TCounted> placed(new (LongLastingAlloc(sizeof(TCounted), Domain::TMemoryDomainTag::Domain)) TCounted);
  }
  EXPECT_EQ(sDestroyed, 2);
}

namespace
{
  namespace Inner
  {
    struct TDescribed : RTTI::TClassWithVirtualDestructor
    {
      ~TDescribed() override { ++sDestroyed; }
    };
  }
  struct TOtherBase
  {
    virtual ~TOtherBase() = default;
    long Filler = 0;
  };
  // The described part is not at the start of the object.
  struct TSecondBase : TOtherBase, Inner::TDescribed
  {
  };
}

TEST(RTTIBaseTest, ObjectInfoNamesTheDynamicTypeAndTheObjectAddress)
{
  sDestroyed = 0;
  for (RTTI::TClassWithVirtualDestructor* object : {static_cast<RTTI::TClassWithVirtualDestructor*>(new Inner::TDescribed),
                                                    static_cast<RTTI::TClassWithVirtualDestructor*>(new TSecondBase)})
  {
    // The second object is a TSecondBase, whose described base does not start the object.
    const bool second = dynamic_cast<TSecondBase*>(object) != nullptr;
    char address[32];
    // dynamic_cast<void*> yields the most derived object's address, the one ThisObjectInfo must
    // print even in the TSecondBase case.
    std::snprintf(address, sizeof(address), "%p", dynamic_cast<void*>(object));
    const std::string expected =
      std::string(second ? "(anonymous namespace)::TSecondBase" : "(anonymous namespace)::Inner::TDescribed") + "@" + address;
    EXPECT_EQ(std::string(object->ThisObjectInfo().c_str()), expected);
    // Deletes the object through its virtual destructor, counted in sDestroyed.
    on_refptr_release_reached_zero(object);
  }
  EXPECT_EQ(sDestroyed, 2);
  // A null pointer is accepted as well.
  on_refptr_release_reached_zero(nullptr);
}

namespace
{
  struct TPolymorphicCounted : RTTI::TWeakAndRefCountableWithVirtualDestructor
  {
    ~TPolymorphicCounted() override { ++sDestroyed; }
  };
  struct TDerivedPolymorphicCounted : TPolymorphicCounted
  {
    std::string Payload = "payload";
  };
}

TEST(RTTIBaseTest, WeakAndRefCountableWithVirtualDestructorDiesWithTheLastStrongReferenceAndLeavesItsContainers)
{
  sDestroyed = 0;
  TWeakContainer<TPolymorphicCounted> watchers;
  {
    refptr<TPolymorphicCounted> held(new TDerivedPolymorphicCounted);
    // The container holds no strong reference: the count stays at the two refptrs.
    watchers.Add(held.get());
    refptr<TPolymorphicCounted> second(held);
    EXPECT_EQ(held->FRefCounts.RefCount(), 2u);
    EXPECT_EQ(watchers.size(), 1u);
    EXPECT_NE(std::string(held->ThisObjectInfo().c_str()).find("TDerivedPolymorphicCounted@"), std::string::npos);
  }
  // The derived destructor ran (the payload string was freed: ASan would see a leak) and the container forgot it.
  EXPECT_EQ(sDestroyed, 1);
  // Destruction removed the object from the container, so it is empty and ForEach visits nothing.
  EXPECT_EQ(watchers.size(), 0u);
  size_t visited = 0;
  watchers.ForEach([&](TPolymorphicCounted*) { ++visited; });
  EXPECT_EQ(visited, 0u);
}

TEST(ScopedPtrTest, VectorsMoveOwnersAsBytesWithoutDeletingTwice)
{
  // Both pointer types are marked as relocatable as raw bytes, so evector may move them that way
  // while it grows; 40 owners each deleted once at scope end show no double deletion.
  static_assert(ContainerTraits::TVectorTraits<scopedptr<TCounted>>::RELOCATE_AS_BYTES);
  static_assert(ContainerTraits::TVectorTraits<safeptr<TCounted>>::RELOCATE_AS_BYTES);
  sDestroyed = 0;
  {
    evector<scopedptr<TCounted>> owners;
    for (int i = 0; i < 40; ++i)
      owners.push_back_default_construct_return_back().reset(new TCounted);
    EXPECT_EQ(sDestroyed, 0);
  }
  EXPECT_EQ(sDestroyed, 40);
}
