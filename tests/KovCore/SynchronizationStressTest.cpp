// Multi-threaded checks of the locks and events; also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "KovCore/Headers/ConditionVariable.h"
#include "KovCore/Headers/CriticalSection.h"
#include "KovCore/Headers/ReadWriteLocks.h"
#include "KovCore/Headers/SynchronizationEvent.h"
#include "KovCore/Headers/ThreadIdFuncs.h"

namespace Kovan
{
  namespace
  {
    // THREADS and ROUNDS size every stress loop: a counter bumped once per round per thread should
    // end at THREADS * ROUNDS, which is 80000 with these values.
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 20000;

    // Starts parCount threads, passing each its index 0 to parCount - 1 as the body's only
    // argument, then joins all of them, so every write a body made is visible to the caller once
    // this returns.
    template <class F>
    void RunOnThreads(int parCount, F parBody)
    {
      std::vector<std::thread> threads;
      for (int i = 0; i < parCount; ++i)
        threads.emplace_back(parBody, i);
      for (std::thread& t : threads)
        t.join();
    }

    void SleepMs(int parMs) { std::this_thread::sleep_for(std::chrono::milliseconds(parMs)); }
  }

  TEST(SynchronizationStressTest, CriticalSectionExcludesAndRecurses)
  {
    CSHandle::TCriticalSection section(4000);
    long counter = 0; // plain: only the lock keeps it consistent
    RunOnThreads(THREADS,
                 [&](int)
                 {
                   for (int i = 0; i < ROUNDS; ++i)
                   {
                     section.Enter();
                     section.Enter(); // the owner enters again and leaves twice
                     ++counter;
                     section.Leave();
                     ++counter;
                     section.Leave();
                   }
                 });
    // Each round adds two, once while held twice and once while held once, so 4 threads × 20000
    // rounds × 2 = 160000; an update lost at either depth shows as a smaller count.
    EXPECT_EQ(counter, 2L * THREADS * ROUNDS);
  }

  TEST(SynchronizationStressTest, SpinLockAndMutexExclude)
  {
    TAtomicSpinLock spinLock;
    TMutex mutex("stress");
    long spinCounter = 0;
    long mutexCounter = 0;
    RunOnThreads(THREADS,
                 [&](int)
                 {
                   for (int i = 0; i < ROUNDS; ++i)
                   {
                     {
                       // The guard's scope ends at the inner closing brace, releasing the spin
                       // lock before the mutex is taken, so the two locks are never held together.
                       TAtomicSpinLock::TLock lock(spinLock);
                       ++spinCounter;
                     }
                     mutex.Lock();
                     ++mutexCounter;
                     mutex.Unlock();
                   }
                 });
    EXPECT_EQ(spinCounter, long(THREADS) * ROUNDS);
    EXPECT_EQ(mutexCounter, long(THREADS) * ROUNDS);
  }

  TEST(SynchronizationStressTest, SemaphoreAsCountedResource)
  {
    // The test relies on no waiter getting through before the first Unlock, and on Unlock(n)
    // letting exactly n of them through.
    TSemaphore semaphore(0, 10, "stress");
    std::atomic<int> passed{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
      waiters.emplace_back(
        [&]
        {
          semaphore.Lock();
          passed.fetch_add(1);
        });
    semaphore.Unlock(3);
    // Spins until three waiters are through; the extra 20 ms then gives the fourth a chance to
    // pass wrongly before the count is checked.
    while (passed.load() < 3)
      SleepMs(1);
    SleepMs(20);
    EXPECT_EQ(passed.load(), 3) << "the fourth waiter blocks";
    // The one remaining permit releases the fourth waiter, so every join below returns.
    semaphore.Unlock(1);
    for (std::thread& t : waiters)
      t.join();
    EXPECT_EQ(passed.load(), 4);
  }

  TEST(SynchronizationStressTest, ReadersShareWritersExclude)
  {
    TMutexRW rw;
    long value = 0;
    std::atomic<int> readersInside{0};
    std::atomic<bool> writerSawReader{false};
    RunOnThreads(THREADS,
                 [&](int parIndex)
                 {
                   // Thread 0 writes ROUNDS / 10 = 2000 times while the other three only read, so
                   // value must end at 2000.
                   for (int i = 0; i < ROUNDS / 10; ++i)
                   {
                     if (parIndex == 0)
                     {
                       rw.Lock_DataWrite();
                       // readersInside is nonzero only between a reader's increment and decrement,
                       // both made under the read lock; seeing it here means a reader and the
                       // writer were inside together.
                       if (readersInside.load() != 0)
                         writerSawReader = true;
                       ++value;
                       rw.Unlock_DataWrite();
                     }
                     else
                     {
                       rw.Lock_DataRead();
                       rw.Lock_DataRead(); // a reader may read-lock again
                       readersInside.fetch_add(1);
                       (void)value;
                       readersInside.fetch_sub(1);
                       rw.Unlock_DataRead();
                       rw.Unlock_DataRead();
                     }
                   }
                 });
    EXPECT_FALSE(writerSawReader.load());
    EXPECT_EQ(value, ROUNDS / 10);

    // While one reader holds it, another reader gets in and a writer waits.
    rw.Lock_DataRead();
    // Joined at once: if a held read lock kept other readers out, this join would never return.
    std::thread([&] { rw.Lock_DataRead(); rw.Unlock_DataRead(); }).join();
    std::atomic<bool> writerIn{false};
    std::thread writer([&] { rw.Lock_DataWrite(); writerIn = true; rw.Unlock_DataWrite(); });
    // Gives the writer thread time to reach Lock_DataWrite; writerIn still false afterwards means
    // it is blocked behind the read lock this thread holds.
    SleepMs(20);
    EXPECT_FALSE(writerIn.load());
    rw.Unlock_DataRead();
    writer.join();
    EXPECT_TRUE(writerIn.load());
  }

  TEST(SynchronizationStressTest, AutoResetEventReleasesOneWaiterPerSet)
  {
    TSynchronizationEvent event(Synchronization::AUTO_RESET, false);
    std::atomic<int> released{0};
    std::thread a([&] { event.Wait(); released.fetch_add(1); });
    std::thread b([&] { event.Wait(); released.fetch_add(1); });
    // Lets both threads reach Wait before the first Set.
    SleepMs(10);
    event.Set();
    while (released.load() < 1)
      SleepMs(1);
    // After the first waiter is through, a further 20 ms gives the second a chance to pass wrongly
    // on the same Set.
    SleepMs(20);
    EXPECT_EQ(released.load(), 1);
    EXPECT_FALSE(event.TimedWait(0)) << "the released waiter cleared it";
    // The second Set releases the remaining waiter, so both joins return.
    event.Set();
    a.join();
    b.join();
    EXPECT_EQ(released.load(), 2);
  }

  TEST(SynchronizationStressTest, ManualResetEventReleasesAllAndStaysSet)
  {
    TSynchronizationEvent event(Synchronization::MANUAL_RESET, false);
    std::atomic<int> released{0};
    std::thread a([&] { event.Wait(); released.fetch_add(1); });
    std::thread b([&] { event.Wait(); released.fetch_add(1); });
    SleepMs(10);
    event.Set();
    a.join();
    b.join();
    EXPECT_EQ(released.load(), 2);
    // Reading Value twice leaves the manual-reset event set, unlike the auto-reset case in the
    // next test.
    EXPECT_TRUE(event.Value());
    EXPECT_TRUE(event.Value()) << "stays set until Reset";
    event.Reset();
    // After Reset a zero-millisecond wait finds the event unsignalled and returns false.
    EXPECT_FALSE(event.TimedWait(0));
  }

  TEST(SynchronizationStressTest, EventTimeoutsAndValue)
  {
    TSynchronizationEvent event(Synchronization::AUTO_RESET, false);
    const auto start = std::chrono::steady_clock::now();
    // Nothing sets the event, so the 10 ms wait must time out; the check below accepts 9 ms or
    // more of elapsed time.
    EXPECT_FALSE(event.TimedWait(10));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(9));
    EXPECT_FALSE(event.Value()) << "still unsignalled";
    event.Set();
    EXPECT_TRUE(event.Value());
    EXPECT_FALSE(event.Value()) << "Value cleared the auto-reset event";

    TSynchronizationEvent initiallySet(Synchronization::MANUAL_RESET, true);
    // Created signalled, so this Wait returns at once.
    initiallySet.Wait();
    std::thread setter(
      [&]
      {
        SleepMs(5);
        event.Set();
      });
    // The setter fires after about 5 ms, well inside the 5000 ms limit, so the wait ends signalled
    // and returns true.
    EXPECT_TRUE(event.TimedWait(5000));
    setter.join();
  }

  TEST(SynchronizationStressTest, ConditionVariableWakesWaiterUnderItsSection)
  {
    CSHandle::TCriticalSection section(4000);
    TConditionVariable condition(section, "stress", TConditionVariable::FDefTimeoutMillisec);
    // The default timeout constant is expected to be 30000 ms.
    EXPECT_EQ(condition.TimeoutMillisec(), 30000u);
    bool ready = false;
    int consumed = 0;
    std::thread consumer(
      [&]
      {
        section.Enter();
        // Waiting in a loop on ready, which is only written under the section, keeps the consumer
        // correct whichever thread enters the section first.
        while (!ready)
          condition.Wait(__FILE__, __LINE__);
        ++consumed;
        section.Leave();
      });
    // Gives the consumer time to start waiting; if the main thread gets in first instead, ready is
    // already true and the consumer never waits.
    SleepMs(5);
    section.Enter();
    ready = true;
    condition.WakeAll();
    section.Leave();
    consumer.join();
    EXPECT_EQ(consumed, 1);

    section.Enter();
    const auto start = std::chrono::steady_clock::now();
    // Nothing wakes the condition, so the call is expected to report a timeout (true) after about
    // 10 ms, with the section held again by this thread.
    EXPECT_TRUE(condition.Wait_ReturnTimeout(10, __FILE__, __LINE__));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(9));
    // TryEnter succeeds recursively on the owning thread, so the section is now held twice and
    // needs both Leave calls below.
    EXPECT_TRUE(section.TryEnter()) << "held again after the wait";
    section.Leave();
    section.Leave();
  }

  TEST(SynchronizationStressTest, ThreadIdsAreUniqueAndNeverZero)
  {
    constexpr int COUNT = 16;
    uint32_t ids[COUNT] = {};
    RunOnThreads(COUNT,
                 [&](int parIndex)
                 {
                   // Each thread writes only its own slot, and the joins in RunOnThreads order
                   // these writes before the set is built.
                   ids[parIndex] = GetCurrentThreadIdFromTls();
                   EXPECT_EQ(GetCurrentThreadIdFromTls(), ids[parIndex]);
                 });
    // Sixteen entries in the set means no two threads shared an id; count(0) then checks that none
    // got zero.
    std::set<uint32_t> distinct(ids, ids + COUNT);
    EXPECT_EQ(distinct.size(), size_t(COUNT));
    EXPECT_EQ(distinct.count(0u), 0u);
  }
}
