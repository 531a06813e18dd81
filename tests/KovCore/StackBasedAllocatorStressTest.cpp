#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/SpecificHeapAllocators.h"
#include "KovCore/Headers/StackBasedAllocator.h"

using namespace Kovan;

namespace
{
  TMemoryDomain& D() { return Domain::TMemoryDomainTag::Domain; }

  constexpr int THREAD_COUNT = 8;
  // The first half ends early, leaving blocks alive in the other threads' hands.
  constexpr int SHORT_LIVED = THREAD_COUNT / 2;
  constexpr int OPERATIONS_LONG = 30000;
  constexpr int OPERATIONS_SHORT = 8000;

  // A live block: every byte holds its tag, so two blocks handed out over each
  // other, or a block rewritten by the allocator, show up when it is released.
  struct TBlock
  {
    unsigned char* P;
    size_t Size;
    unsigned char Tag;
  };

  void Stamp(const TBlock& b) { std::memset(b.P, b.Tag, b.Size); }
  bool Intact(const TBlock& b)
  {
    for (size_t i = 0; i < b.Size; ++i)
      if (b.P[i] != b.Tag)
        return false;
    return true;
  }

  struct TMailbox
  {
    std::mutex Lock;
    std::vector<TBlock> Blocks;
  };

  size_t RandomSize(std::mt19937& parRandom)
  {
    const unsigned r = parRandom() % 1000;
    if (r < 700)
      return 1 + parRandom() % 512;
    if (r < 950)
      return 513 + parRandom() % 8192;
    if (r < 998)
      return 8705 + parRandom() % 65536;
    return 0x70000 + parRandom() % 0x10000;
  }

  TEST(StackLocalStress, AllocationsAndCrossThreadReleasesKeepEveryBlockAndChunk)
  {
    CreateLongLastingHeap();
    TStackLocal::Startup();
    const size_t baseChunks = KovGlobal::sLongLastingHeap->BlockCount();

    TMailbox mailboxes[THREAD_COUNT];
    std::atomic<int> shortLivedRunning{SHORT_LIVED};
    std::atomic<int> corrupted{0};
    std::atomic<int> leftOnChunks{0};

    auto release = [&](const TBlock& b)
    {
      if (!Intact(b))
        corrupted.fetch_add(1);
      TStackLocal::Deallocate(TStackLocal::ThreadLocal, b.P);
    };

    auto body = [&](int self)
    {
      TStackLocal::Startup_Thread();
      std::mt19937 random(1234u + self);
      std::vector<TBlock> mine;
      const bool shortLived = self < SHORT_LIVED;
      const int operations = shortLived ? OPERATIONS_SHORT : OPERATIONS_LONG;
      // A container living in scratch memory keeps its storage there too.
      using TVector = TContiguousVectorWithInSituStorage<uint32_t, 4, thread_local_allocator<uint32_t>>;
      auto* vector = ::new (TStackLocal::Allocate(TStackLocal::ThreadLocal, sizeof(TVector), true, D())) TVector();

      for (int op = 0; op < operations; ++op)
      {
        const unsigned choice = random() % 100;
        if (choice < 45 || mine.empty())
        {
          const size_t size = RandomSize(random);
          TBlock b{static_cast<unsigned char*>(TStackLocal::Allocate(TStackLocal::ThreadLocal, size, true, D())), size,
                   static_cast<unsigned char>(random())};
          Stamp(b);
          mine.push_back(b);
        }
        else if (choice < 75)
        {
          // Release one of ours, not always the newest.
          const size_t i = random() % mine.size();
          release(mine[i]);
          mine[i] = mine.back();
          mine.pop_back();
        }
        else if (choice < 88)
        {
          // Hand one to another thread, which releases it.
          const size_t i = random() % mine.size();
          const int target = SHORT_LIVED + static_cast<int>(random() % (THREAD_COUNT - SHORT_LIVED));
          {
            std::lock_guard<std::mutex> lock(mailboxes[target].Lock);
            mailboxes[target].Blocks.push_back(mine[i]);
          }
          mine[i] = mine.back();
          mine.pop_back();
        }
        else if (choice < 94)
        {
          // Resize in place or move; the kept bytes keep their tag.
          TBlock& b = mine[random() % mine.size()];
          const size_t newSize = RandomSize(random);
          const size_t kept = newSize < b.Size ? newSize : b.Size;
          b.P = static_cast<unsigned char*>(TStackLocal::Realloc(TStackLocal::ThreadLocal, b.P, newSize, b.Size, D()));
          b.Size = kept;
          if (!Intact(b))
            corrupted.fetch_add(1);
          b.Size = newSize;
          Stamp(b);
        }
        else if (choice < 97)
        {
          std::vector<TBlock> received;
          {
            std::lock_guard<std::mutex> lock(mailboxes[self].Lock);
            received.swap(mailboxes[self].Blocks);
          }
          for (const TBlock& b : received)
            release(b);
        }
        else
        {
          vector->push_back(static_cast<uint32_t>(op));
          if (vector->size() > 2000)
            vector->Clear_ReleaseMemory();
        }
      }
      if (vector->capacity() > 4 && !IsPointerOnStack(vector->Pointer()))
        leftOnChunks.fetch_add(1);
      vector->~TVector();
      TStackLocal::Deallocate(TStackLocal::ThreadLocal, vector);

      if (shortLived)
      {
        // Leave with live blocks: their chunks become pending until the others release them.
        for (size_t i = 0; i < mine.size(); ++i)
        {
          const int target = SHORT_LIVED + static_cast<int>(i % (THREAD_COUNT - SHORT_LIVED));
          std::lock_guard<std::mutex> lock(mailboxes[target].Lock);
          mailboxes[target].Blocks.push_back(mine[i]);
        }
        mine.clear();
        TStackLocal::Cleanup_Thread();
        shortLivedRunning.fetch_sub(1);
        return;
      }

      for (const TBlock& b : mine)
        release(b);
      // Keep draining until no short-lived thread can post any more.
      for (;;)
      {
        const bool last = shortLivedRunning.load() == 0;
        std::vector<TBlock> received;
        {
          std::lock_guard<std::mutex> lock(mailboxes[self].Lock);
          received.swap(mailboxes[self].Blocks);
        }
        for (const TBlock& b : received)
          release(b);
        if (last)
          break;
        std::this_thread::yield();
      }
      TStackLocal::Cleanup_Thread();
    };

    std::vector<std::thread> threads;
    for (int t = 0; t < THREAD_COUNT; ++t)
      threads.emplace_back(body, t);
    for (std::thread& t : threads)
      t.join();

    // Long-lived threads may end before a late post; release what is left here.
    for (TMailbox& m : mailboxes)
      for (const TBlock& b : m.Blocks)
        release(b);

    EXPECT_EQ(corrupted.load(), 0);
    EXPECT_EQ(leftOnChunks.load(), 0);
    // Every chunk went back: none was lost between the threads, the pending list and the cache.
    TStackLocal::ReleaseUnusedMemory();
    EXPECT_EQ(KovGlobal::sLongLastingHeap->BlockCount(), baseChunks);

    TStackLocal::Cleanup();
    DestroyLongLastingHeap();
  }
}
