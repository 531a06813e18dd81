/*
 * Tests the intrusive singleton registry: each TSingleton-derived object built with new is
 * expected to link itself at the head of the manager's doubly linked list and to unlink on
 * deletion, while Instance, InstanceIFP and HasInstance report the current object. The fixture
 * creates the long-lasting heap, then starts the manager; TearDown cleans up the manager before
 * destroying the heap. Listed walks the list from Head and checks every back link on the way. The
 * last test depends on the auto-created instance being built only once per process.
 */
#include "KovCore/Headers/Singleton.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "KovCore/Headers/SpecificHeapAllocators.h"

namespace Kovan
{
  namespace
  {
    // Counts destructor runs of TSingletonA and TAutoSingleton; SetUp resets it so each test
    // counts from zero.
    int sDestroyed = 0;

    struct TSingletonA : Meta::TSingleton<TSingletonA>
    {
      ~TSingletonA() override { ++sDestroyed; }
    };
    struct TSingletonB : Meta::TSingleton<TSingletonB>
    {
    };
    struct TSingletonC : Meta::TSingleton<TSingletonC>
    {
    };
    // The second template argument set to true lets Instance build the object on demand, which the
    // last test tells apart through FWasAutoCreated.
    struct TAutoSingleton : Meta::TSingleton<TAutoSingleton, true>
    {
      ~TAutoSingleton() override { ++sDestroyed; }
      int FValue = 42;
    };
    struct TFailingSingleton : Meta::TSingleton<TFailingSingleton>
    {
      // Throws from its constructor so a test can check that a failed construction leaves nothing
      // listed and no instance.
      TFailingSingleton() { throw std::runtime_error("no"); }
    };

    // Returns the nodes from head to tail; the check inside catches a stale FPrev left by an
    // unlink as a test failure instead of a later crash.
    std::vector<Meta::TSingletonBase*> Listed()
    {
      std::vector<Meta::TSingletonBase*> result;
      for (Meta::TSingletonBase* p = Meta::sSingletonManager->Head(); p != nullptr; p = p->FNext)
      {
        EXPECT_EQ(p->FNext == nullptr || p->FNext->FPrev == p, true) << "back link";
        result.push_back(p);
      }
      return result;
    }

    class SingletonTest : public ::testing::Test
    {
    protected:
      void SetUp() override
      {
        CreateLongLastingHeap();
        Meta::SingletonManager_Startup();
        sDestroyed = 0;
      }
      void TearDown() override
      {
        Meta::SingletonManager_Cleanup();
        DestroyLongLastingHeap();
      }
    };
  }

  TEST_F(SingletonTest, ListIsNewestFirstAndUnlinksFixNeighbours)
  {
    auto* a = new TSingletonA;
    auto* b = new TSingletonB;
    auto* c = new TSingletonC;
    // New objects go to the head, so creating a, b, c lists them c, b, a.
    EXPECT_EQ(Listed(), (std::vector<Meta::TSingletonBase*>{c, b, a}));
    EXPECT_EQ(TSingletonB::Instance(), b);

    // Deleting the middle node must join c and a directly, which Listed verifies through the back
    // links.
    delete b;
    EXPECT_EQ(Listed(), (std::vector<Meta::TSingletonBase*>{c, a}));
    EXPECT_EQ(TSingletonB::InstanceIFP(), nullptr);
    delete c;
    EXPECT_EQ(Listed(), (std::vector<Meta::TSingletonBase*>{a}));
    EXPECT_EQ(a->FPrev, nullptr);

    // Unlinks a by hand without deleting it; a stays alive and its FNext is cleared.
    Meta::sSingletonManager->OnDeleteInstance(a);
    EXPECT_TRUE(Listed().empty());
    EXPECT_EQ(a->FNext, nullptr);
    b = new TSingletonB;
    // Calling it again on an unlinked object must leave the list holding b untouched.
    Meta::sSingletonManager->OnDeleteInstance(a); // not linked: no change
    EXPECT_EQ(Listed(), (std::vector<Meta::TSingletonBase*>{b}));
    delete b;
    // Relinking a makes it the instance again, so Destroy deletes it and sDestroyed reaches 1.
    Meta::sSingletonManager->RegisterInstance(a);
    TSingletonA::Destroy();
    EXPECT_FALSE(TSingletonA::HasInstance());
    EXPECT_EQ(TSingletonA::InstanceIFP(), nullptr);
    EXPECT_EQ(sDestroyed, 1);
    EXPECT_TRUE(Listed().empty());
    TSingletonA::Destroy(); // nothing left to destroy
  }

  TEST_F(SingletonTest, FailedConstructionLeavesNothingListed)
  {
    auto* a = new TSingletonA;
    // The constructor throws after the base part has registered; the registration must be undone,
    // so only a stays listed.
    EXPECT_THROW(new TFailingSingleton, std::runtime_error);
    EXPECT_EQ(TFailingSingleton::InstanceIFP(), nullptr);
    EXPECT_EQ(Listed(), (std::vector<Meta::TSingletonBase*>{a}));
    delete a;
  }

  // Kept last in this file: the auto-created instance is built once per process.
  TEST_F(SingletonTest, CleanupDestroysAutoCreatedAndForgetsOwnedInstances)
  {
    auto* a = new TSingletonA;
    TAutoSingleton* automatic = TAutoSingleton::Instance();
    ASSERT_NE(automatic, nullptr);
    EXPECT_EQ(TAutoSingleton::Instance(), automatic);
    EXPECT_TRUE(automatic->FWasAutoCreated);
    EXPECT_FALSE(a->FWasAutoCreated);
    // automatic was created after a, so it is at the head.
    EXPECT_EQ(Listed(), (std::vector<Meta::TSingletonBase*>{automatic, a}));

    // Cleanup deletes auto-created instances, only unlinks owned ones, and clears
    // sSingletonManager.
    Meta::SingletonManager_Cleanup();
    EXPECT_EQ(Meta::sSingletonManager, nullptr);
    EXPECT_EQ(sDestroyed, 1) << "only the auto-created instance is destroyed";
    EXPECT_FALSE(TAutoSingleton::HasInstance());
    EXPECT_EQ(TSingletonA::Instance(), a) << "an owned instance stays alive, only unlinked";
    EXPECT_EQ(a->FPrev, nullptr);
    EXPECT_EQ(a->FNext, nullptr);

    // Restarting gives the delete below and TearDown's cleanup a manager; a is no longer listed,
    // so its deletion leaves the fresh list alone.
    Meta::SingletonManager_Startup();
    delete a; // its owner deletes it; it is no longer listed
    EXPECT_EQ(sDestroyed, 2);
  }
}
