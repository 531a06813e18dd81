/*
 * Single-threaded checks of TThreadLocalStorageManager through a fixture that creates the
 * long-lasting heap, starts the singleton manager and constructs a manager, which registers the
 * calling thread. TearDown unregisters that thread before deleting the manager, then undoes the
 * setup in reverse order. The tests cover thread indices starting at 1, per-thread object vectors
 * grown to the slot count with null entries, deletion of set objects in reverse slot order on
 * unregister, and the slot limits. TTracked records its tag in sDeleted when destroyed so the
 * deletion order can be checked.
 */
#include "KovCore/Headers/ThreadLocalStorageManager.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "KovCore/Headers/SpecificHeapAllocators.h"

namespace Kovan
{
  namespace
  {
    // Static and shared by all tests, so SetUp clears it.
    std::vector<int> sDeleted;

    struct TTracked : TThreadLocalObject
    {
      explicit TTracked(int parTag) : FTag(parTag) {}
      ~TTracked() override { sDeleted.push_back(FTag); }
      int FTag;
    };

    class ThreadLocalStorageManagerTest : public ::testing::Test
    {
    protected:
      void SetUp() override
      {
        sDeleted.clear();
        CreateLongLastingHeap();
        Meta::SingletonManager_Startup();
        FManager = new TThreadLocalStorageManager;
      }
      void TearDown() override
      {
        // Also deletes any objects this thread still holds, such as TTracked(255) from the last
        // test.
        FManager->UnregisterCurrentThread();
        delete FManager;
        Meta::SingletonManager_Cleanup();
        DestroyLongLastingHeap();
      }

      TThreadLocalStorageManager* FManager = nullptr;
    };
  }

  TEST_F(ThreadLocalStorageManagerTest, ConstructorRegistersTheConstructingThreadOnce)
  {
    EXPECT_EQ(TThreadLocalStorageManager::Instance(), FManager);
    // The constructing thread gets index 1; 0 means unregistered, as the other thread sees before
    // it registers.
    EXPECT_EQ(KovThreadIndex(), 1u);
    TThreadLocalObjectVector* vector = TThreadLocalStorageManager::ObjectVector();
    ASSERT_NE(vector, nullptr);
    EXPECT_EQ(vector->size(), 0u);
    // A second registration on the same thread returns false and keeps the same vector.
    EXPECT_FALSE(FManager->RegisterCurrentThreadIFN_ReturnIfDone());
    EXPECT_EQ(TThreadLocalStorageManager::ObjectVector(), vector) << "nothing changed";
    EXPECT_EQ(FManager->Impl().FThreadIdToKovThreadIndex.size(), 1u);

    uint32_t otherIndex = 0;
    std::thread(
      [&]
      {
        EXPECT_EQ(KovThreadIndex(), 0u) << "not registered yet";
        EXPECT_TRUE(FManager->RegisterCurrentThread());
        otherIndex = KovThreadIndex();
        FManager->UnregisterCurrentThread();
      })
      .join();
    // The next thread to register gets 2.
    EXPECT_EQ(otherIndex, 2u);
  }

  TEST_F(ThreadLocalStorageManagerTest, UnregisterDeletesObjectsLastSlotFirstAndForgetsTheArray)
  {
    const int s0 = FManager->RegisterObject();
    const int s1 = FManager->RegisterObject();
    const int s2 = FManager->RegisterObject();
    const int s3 = FManager->RegisterObject();
    EXPECT_EQ(s3, 3);
    FManager->SetObject(s0, new TTracked(0));
    FManager->SetObject(s2, new TTracked(2)); // s1 and s3 stay null
    (void)s1;
    // Setting slot 2 sized the vector to all four handed-out slots, not just up to slot 2.
    EXPECT_EQ(TThreadLocalStorageManager::ObjectVector()->size(), 4u) << "grown to the slot count with nulls";
    EXPECT_EQ((*TThreadLocalStorageManager::ObjectVector())[1], nullptr);

    FManager->UnregisterCurrentThread();
    // Deleted last slot first, skipping the null slots: tag 2, then tag 0.
    EXPECT_EQ(sDeleted, (std::vector<int>{2, 0}));
    EXPECT_EQ(TThreadLocalStorageManager::ObjectVector(), nullptr) << "the key no longer points at the freed array";
    EXPECT_EQ(KovThreadIndex(), 0u);
    // SetObject on an unregistered thread throws logic_error rather than creating a vector.
    EXPECT_THROW(FManager->SetObject(s0, nullptr), std::logic_error);
    FManager->UnregisterCurrentThread(); // not registered: nothing happens
    EXPECT_EQ(sDeleted.size(), 2u);

    EXPECT_TRUE(FManager->RegisterCurrentThreadIFN_ReturnIfDone()) << "registers again with a new array";
    ASSERT_NE(TThreadLocalStorageManager::ObjectVector(), nullptr);
    EXPECT_EQ(TThreadLocalStorageManager::ObjectVector()->size(), 0u);
  }

  TEST_F(ThreadLocalStorageManagerTest, SlotsBeyondTheLimitOrNeverHandedOutAreRefused)
  {
    // SetObject accepts only slots already handed out by RegisterObject.
    EXPECT_THROW(FManager->SetObject(0, nullptr), std::out_of_range) << "no slot handed out yet";
    EXPECT_THROW(FManager->SetObject(-1, nullptr), std::out_of_range);
    for (size_t i = 0; i < MAX_THREAD_LOCAL_OBJECT_COUNT; ++i)
      EXPECT_EQ(FManager->RegisterObject(), int(i));
    // Once MAX_THREAD_LOCAL_OBJECT_COUNT slots are handed out, the next RegisterObject throws
    // length_error.
    EXPECT_THROW(FManager->RegisterObject(), std::length_error);
    FManager->SetObject(int(MAX_THREAD_LOCAL_OBJECT_COUNT) - 1, new TTracked(255));
    EXPECT_EQ(TThreadLocalStorageManager::ObjectVector()->size(), MAX_THREAD_LOCAL_OBJECT_COUNT);
    EXPECT_THROW(FManager->SetObject(int(MAX_THREAD_LOCAL_OBJECT_COUNT), nullptr), std::out_of_range);
  }
}
