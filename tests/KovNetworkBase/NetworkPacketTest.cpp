/*
 * Tests the reference-counted network packet and its smart pointer. A scope object swaps the
 * global Malloc and Free hooks, to count frees or to force an allocation failure, and restores
 * both when it ends. The tests check that copies, assignments and moves adjust one shared count
 * and that the packet is freed once, with its last holder. At a count of 255, the next copy
 * allocates a duplicate. Vectors of pointers and of events must keep the counts right as they
 * grow, copy and erase.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "TestSupport/KovStringTestScope.h"
#include "KovNetworkBase/Headers/NetworkEvent.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "KovNetworkBase/Headers/NetworkPacket.h"

using namespace Kovan;
using namespace Kovan::Network;

namespace
{
  int gFrees = 0;
  void* (*gRealMalloc)(size_t) = nullptr;
  void (*gRealFree)(void*) = nullptr;
  // Counts each free, then passes it on to the saved real function.
  void CountingFree(void* p)
  {
    ++gFrees;
    gRealFree(p);
  }
  void* FailingMalloc(size_t) { return nullptr; }

  struct TCountFrees
  {
    // Saves both hooks before replacing Free, so the destructor also undoes a test that later
    // replaces Malloc.
    TCountFrees()
    {
      gFrees = 0;
      gRealMalloc = Malloc;
      gRealFree = Free;
      Free = CountingFree;
    }
    ~TCountFrees()
    {
      Malloc = gRealMalloc;
      Free = gRealFree;
    }
  };
}

TEST(NetworkPacketTest, HoldersShareOnePacketThatIsFreedWithTheLast)
{
  TCountFrees counting;
  const char payload[] = "tick";
  {
    TNetworkPacketPtr first = TNetworkPacket::FromData(payload, 4);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Refcnt, 1);
    EXPECT_EQ(first->DataSize, 4);
    EXPECT_EQ(first->Channel, 0);
    EXPECT_EQ(std::memcmp(first->Data(), payload, 4), 0);
    {
      TNetworkPacketPtr second(first);
      TNetworkPacketPtr third;
      third = second;
      EXPECT_EQ(first->Refcnt, 3);
      // Self-assignment leaves the count at 3 rather than releasing and taking the packet again.
      third = third;
      EXPECT_EQ(first->Refcnt, 3);
      TNetworkPacketPtr moved(std::move(third));
      // A move transfers the holder, so the count stays put and the source is left empty.
      EXPECT_EQ(first->Refcnt, 3);
      EXPECT_FALSE(third);
    }
    EXPECT_EQ(first->Refcnt, 1);
    EXPECT_EQ(gFrees, 0);
  }
  // Leaving the scope drops the last holder, and the packet is freed exactly once.
  EXPECT_EQ(gFrees, 1);
}

TEST(NetworkPacketTest, TheTwoHundredFiftySixthHolderGetsItsOwnCopy)
{
  TCountFrees counting;
  {
    const unsigned char payload[3] = {1, 2, 3};
    TNetworkPacketPtr original = TNetworkPacket::FromData(payload, 3);
    original->Channel = 194;
    std::vector<TNetworkPacketPtr> holders(254, original);
    // 254 copies plus the original make 255, the highest count a packet reaches.
    EXPECT_EQ(original->Refcnt, 255);
    TNetworkPacketPtr extra(original);
    // Rather than wrap, the next copy gets a fresh packet with count 1 and the same channel, size
    // and bytes.
    EXPECT_NE(extra.Get(), original.Get());  // no wrap to 0
    EXPECT_EQ(original->Refcnt, 255);
    EXPECT_EQ(extra->Refcnt, 1);
    EXPECT_EQ(extra->Channel, 194);
    EXPECT_EQ(extra->DataSize, 3);
    EXPECT_EQ(std::memcmp(extra->Data(), payload, 3), 0);
    holders.clear();
    EXPECT_EQ(original->Refcnt, 1);
    EXPECT_EQ(gFrees, 0);
  }
  // Two packets existed, the original and its copy, so two frees.
  EXPECT_EQ(gFrees, 2);
}

TEST(NetworkPacketTest, VectorsOfPacketPointersKeepTheCountsRight)
{
  TCountFrees counting;
  {
    TNetworkPacketPtr packet = TNetworkPacket::FromData(nullptr, 16);
    evector<TNetworkPacketPtr> events;
    for (int i = 0; i < 40; ++i)
      events.push_back(packet);
    // 40 copies plus the original give 41, so moving holders during growth added none.
    EXPECT_EQ(packet->Refcnt, 41);  // growth moved the holders without adding any
    evector<TNetworkPacketPtr> copy(events);
    EXPECT_EQ(packet->Refcnt, 81);
    events.erase(size_t(3));
    events.erase_DontPreserveOrder(0);
    // Copying the vector adds 40 to make 81, and the two erases bring it down to 79.
    EXPECT_EQ(packet->Refcnt, 79);
  }
  EXPECT_EQ(gFrees, 1);
}

TEST(NetworkPacketTest, AllocationFailureIsReportedNotWrittenThrough)
{
  TCountFrees counting;
  Malloc = FailingMalloc;
  // When Malloc returns null, FromData throws std::bad_alloc.
  EXPECT_THROW(TNetworkPacket::FromData(nullptr, 8), std::bad_alloc);
}

TEST(NetworkPacketTest, EventVectorsShareNamesAndPacketsAcrossGrowth)
{
  Kovan::Testing::TKovStringScope strings;
  TCountFrees counting;
  {
    // Events are not relocated as raw bytes, so on growth each event's packet pointer and name go
    // through their own copy and move.
    static_assert(!ContainerTraits::TVectorTraits<TNetworkEvent>::RELOCATE_AS_BYTES);
    TNetworkPacketPtr packet = TNetworkPacket::FromData("abc", 3);
    evector<TNetworkEvent> events;
    for (uint32_t tick = 0; tick < 20; ++tick)
    {
      TNetworkEvent e;
      e.PacketPtr = packet;
      e.PlayerName = estring("a player name long enough to live outside the body");
      e.MessageType = TNetworkEvent::DedicatedEventStateChanged;
      e.TickToExecute = tick;
      events.push_back(e);
    }
    // 20 events plus the local holder give 21; clearing the events leaves only the local one.
    EXPECT_EQ(packet->Refcnt, 21);
    EXPECT_EQ(events[19].TickToExecute, 19u);
    EXPECT_EQ(events[0].PlayerName, estring("a player name long enough to live outside the body"));
    events.clear();
    EXPECT_EQ(packet->Refcnt, 1);
  }
  EXPECT_EQ(gFrees, 1);
}
