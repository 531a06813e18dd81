/*
 * Tests the relocation helpers that move elements from one raw buffer into another: the trait that
 * chooses byte copies or element-wise moves, what each mode runs, the fall-back to copying when a
 * move may throw, and the order of DestroyN and ReverseDestroyN. The tracker types count moves,
 * copies, destructions and live instances since their last Reset. TRawRoom and Build supply raw
 * storage holding the values 1 to n.
 */
#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <string>
#include <utility>

#include "KovCore/Headers/Relocate.h"
#include "TestSupport/InstanceTracker.h"

using namespace Kovan;
using KovTest::TInstanceTrackerT;

namespace
{
  struct TByMoveTag_ {};
  struct TAsBytesTag_ {};
  struct TThrowingTag_ {};
  using TByMove = TInstanceTrackerT<TByMoveTag_>;
  using TAsBytes = TInstanceTrackerT<TAsBytesTag_, true, true>;
  using TThrowingMove = TInstanceTrackerT<TThrowingTag_, false>;

  // Raw, suitably aligned room for n elements.
  template <class T>
  struct TRawRoom
  {
    // Raw storage only: no T is built here, and freeing FBytes runs no T destructor, so each test
    // destroys what it built.
    explicit TRawRoom(size_t n) : FBytes(new std::aligned_storage_t<sizeof(T), alignof(T)>[n]) {}
    T* Get() { return reinterpret_cast<T*>(FBytes.get()); }
    std::unique_ptr<std::aligned_storage_t<sizeof(T), alignof(T)>[]> FBytes;
  };

  template <class T>
  T* Build(TRawRoom<T>& room, size_t n)
  {
    for (size_t i = 0; i < n; ++i)
      ::new (static_cast<void*>(room.Get() + i)) T(static_cast<int>(i) + 1);
    return room.Get();
  }
}

TEST(RelocateTest, TraitsChooseBytesForPlainDataAndHandlesThatSaySo)
{
  using ContainerTraits::TVectorTraits;
  // Plain data, pairs of plain data, and tracker types declared that way are copied as bytes.
  // Anything holding a std::string or a unique_ptr, and plain TByMove, is not.
  static_assert(TVectorTraits<int>::RELOCATE_AS_BYTES);
  static_assert(TVectorTraits<void*>::RELOCATE_AS_BYTES);
  static_assert(TVectorTraits<std::pair<unsigned, unsigned>>::RELOCATE_AS_BYTES);
  static_assert(TVectorTraits<TAsBytes>::RELOCATE_AS_BYTES);
  static_assert(!TVectorTraits<std::string>::RELOCATE_AS_BYTES);
  static_assert(!TVectorTraits<std::unique_ptr<int>>::RELOCATE_AS_BYTES);
  static_assert(!TVectorTraits<std::pair<int, std::string>>::RELOCATE_AS_BYTES);
  static_assert(!TVectorTraits<TByMove>::RELOCATE_AS_BYTES);
}

TEST(RelocateTest, BytesModeRunsNoConstructorOrDestructorAtAnySize)
{
  // Sizes 0, 1, 8, 9 and 40 cover the empty case and counts both on and off a multiple of 8.
  for (size_t n : {size_t(0), size_t(1), size_t(8), size_t(9), size_t(40)})
  {
    TRawRoom<TAsBytes> from(n), to(n);
    Build(from, n);
    // Reset comes after Build, so the counts hold only what the relocation did.
    TAsBytes::Reset();
    RelocateN_NoOverlap(to.Get(), from.Get(), n);
    EXPECT_EQ(TAsBytes::Counts().Moves, 0);
    EXPECT_EQ(TAsBytes::Counts().Copies, 0);
    EXPECT_EQ(TAsBytes::Counts().Destructions, 0);
    for (size_t i = 0; i < n; ++i)
      EXPECT_EQ(to.Get()[i].Value(), int(i) + 1);
    DestroyN(to.Get(), n);
  }
}

TEST(RelocateTest, ElementWiseModeMovesThenDestroysEachSource)
{
  TRawRoom<TByMove> from(12), to(12);
  Build(from, 12);
  TByMove::Reset();
  RelocateN_NoOverlap(to.Get(), from.Get(), 12);
  EXPECT_EQ(TByMove::Counts().Moves, 12);
  EXPECT_EQ(TByMove::Counts().Copies, 0);
  EXPECT_EQ(TByMove::Counts().Destructions, 12);
  EXPECT_EQ(TByMove::Counts().Live, 0);  // balance: 12 born, 12 died
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(to.Get()[i].Value(), i + 1);
  ReverseDestroyN(to.Get(), 12);
  // Live counts births minus deaths since Reset. The 12 sources were built before Reset and are
  // not in it, so destroying the 12 destinations leaves -12.
  EXPECT_EQ(TByMove::Counts().Live, -12);
}

TEST(RelocateTest, ThrowingCopyLeavesTheSourceIntact)
{
  TRawRoom<TThrowingMove> from(6), to(6);
  Build(from, 6);
  TThrowingMove::Reset();
  // A move that may throw is not used: elements are copied, and the third copy fails.
  TThrowingMove::Counts().CopiesBeforeThrow = 2;
  // CopiesBeforeThrow = 2 lets two copies succeed, and the third throws runtime_error out of the
  // relocation.
  EXPECT_THROW(RelocateN_NoOverlap(to.Get(), from.Get(), 6), std::runtime_error);
  EXPECT_EQ(TThrowingMove::Counts().Moves, 0);
  EXPECT_EQ(TThrowingMove::Counts().Live, 0);  // the two copies were destroyed again
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(from.Get()[i].Value(), i + 1);

  TThrowingMove::Reset();
  RelocateN_NoOverlap(to.Get(), from.Get(), 6);
  // With no failure set, all 6 elements go by copy, and each source is then destroyed.
  EXPECT_EQ(TThrowingMove::Counts().Copies, 6);
  EXPECT_EQ(TThrowingMove::Counts().Destructions, 6);
  DestroyN(to.Get(), 6);
}

TEST(RelocateTest, DestroyOrderIsAscendingOrDescending)
{
  struct TOrderRecorder
  {
    std::string* log;
    char name;
    ~TOrderRecorder() { *log += name; }
  };
  std::string log;
  TRawRoom<TOrderRecorder> room(3);
  for (int i = 0; i < 3; ++i)
    ::new (room.Get() + i) TOrderRecorder{&log, char('a' + i)};
  DestroyN(room.Get(), 3);
  // DestroyN runs destructors from the first element up, and ReverseDestroyN from the last element
  // down.
  EXPECT_EQ(log, "abc");
  for (int i = 0; i < 3; ++i)
    ::new (room.Get() + i) TOrderRecorder{&log, char('a' + i)};
  ReverseDestroyN(room.Get(), 3);
  EXPECT_EQ(log, "abccba");
}
