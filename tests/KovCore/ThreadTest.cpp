/*
 * Exercises the thread layer on POSIX: priority mapping onto the SCHED_FIFO range, stack size
 * rounding, raw TThread start and wait, the process core count, x87 precision setup, runnables
 * whose body throws, and a TBasicThread worker driven by its event. The raw thread tests pass
 * RecordIdAndName_ as the entry point with a TSeen_ to fill. They then compare what the new thread
 * saw against what its creator got back from StartThread, joining each thread with Wait before
 * reading its record.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <new>
#include <pthread.h>
#include <sched.h>

#include "KovCore/Headers/BasicThread.h"
#include "KovCore/Headers/KovCoreMain.h"
#include "KovCore/Headers/Thread.h"
#include "KovCore/Headers/ThreadIdFuncs.h"
#include "TestSupport/CoreTestEnvironment.h"

using namespace Kovan;

namespace
{
  ::testing::Environment* const sCore = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Full);

  // Written by the started thread and read by the test after Wait; the id is atomic because it
  // crosses threads.
  struct TSeen_
  {
    std::atomic<TThreadId> FId{0};
    char FName[32] = {};
  };

  // Thread entry: stores the id the runtime keeps in thread-local storage and the name the OS
  // holds for this thread, cut to fit the 32-byte buffer.
  void* RecordIdAndName_(void* parSeen)
  {
    TSeen_* seen = static_cast<TSeen_*>(parSeen);
    seen->FId = GetCurrentThreadIdFromTls();
    pthread_getname_np(pthread_self(), seen->FName, sizeof(seen->FName));
    return nullptr;
  }
}

TEST(ThreadTest, PriorityMapsOntoTheFifoRange)
{
  const int low = sched_get_priority_min(SCHED_FIFO);
  const int high = sched_get_priority_max(SCHED_FIFO);
  EXPECT_EQ(GetPOSIXThreadPriority(KovThreadPriority::TimeCritical), high);
  // Idle sits one seventh of the way up: with Linux's FIFO range 1..99 that is 1 + 98 / 7 = 15,
  // while Count maps to the minimum.
  EXPECT_EQ(GetPOSIXThreadPriority(KovThreadPriority::Idle), low + (high - low) / 7);
  EXPECT_EQ(GetPOSIXThreadPriority(KovThreadPriority::Count), low);
  EXPECT_EQ(MainThreadPriority(), KovThreadPriority::Higher);
}

TEST(ThreadTest, StackRequestBelowTheDefaultKeepsTheDefault)
{
  // A request of 0 yields the default; smaller requests are raised to it, and larger ones, such as
  // default + 64 KiB, are kept as given.
  const size_t defaultSize = EffectiveThreadStackSize(0);
  EXPECT_EQ(EffectiveThreadStackSize(16384), defaultSize);
  EXPECT_EQ(EffectiveThreadStackSize(uint32_t(defaultSize + 65536)), defaultSize + 65536);
}

TEST(ThreadTest, NewThreadKnowsTheIdItsCreatorReceivedAndACutName)
{
  TSeen_ first, second;
  TThread a, b;
  a.StartThread(&RecordIdAndName_, &first, KovThreadPriority::Normal, 65536, "A-very-long-thread-name");
  b.StartThread(&RecordIdAndName_, &second, KovThreadPriority::Idle, 65536, "short");
  // The ids are read before the threads are joined, so StartThread must have set FThreadID by the
  // time it returns; each must match what that thread read from its own TLS.
  const TThreadId idA = a.FThreadID, idB = b.FThreadID;
  a.Wait();
  b.Wait();
  EXPECT_NE(idA, idB);
  EXPECT_EQ(first.FId.load(), idA);
  EXPECT_EQ(second.FId.load(), idB);
  // Linux keeps at most 15 name characters plus the terminator, so the 23-character name arrives
  // as its first 15.
  EXPECT_STREQ(first.FName, "A-very-long-thr");
  EXPECT_STREQ(second.FName, "short");
  EXPECT_FALSE(a.IsValid());
}

TEST(ThreadTest, NameIsCopiedBeforeTheCallerReusesIt)
{
  TSeen_ seen;
  TThread t;
  {
    char name[16] = "temporary";
    t.StartThread(&RecordIdAndName_, &seen, KovThreadPriority::Normal, 65536, name);
    // Overwrites all but the final NUL right after StartThread returns, and the buffer dies at the
    // brace; the thread must still report the original text, so the name is taken over before
    // StartThread returns.
    std::memset(name, 'x', sizeof(name) - 1);
  }
  t.Wait();
  EXPECT_STREQ(seen.FName, "temporary");
}

TEST(ThreadTest, WaitWithoutAThreadReturnsAtOnce)
{
  TThread never;
  never.Wait();
  EXPECT_FALSE(never.IsValid());
  EXPECT_FALSE(never.IsRunning());
}

TEST(ThreadTest, LogicalCoreCountMatchesTheAffinityMask)
{
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 asks for the calling thread's mask; the count must equal the number of CPUs set in it.
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  EXPECT_EQ(RetrieveLogicalCoreCountEnabledForProcess(), uint64_t(CPU_COUNT(&set)));
}

#if defined(__x86_64__) || defined(__i386__)
TEST(ThreadTest, FpuPrecisionIsSingleAfterTheSetting)
{
  TSeen_ unused;
  struct TProbe
  {
    static void* Run(void* parOut)
    {
      EnsureThreadFPUInCorrectState(true);
      unsigned short word = 0;
      // fnstcw stores the x87 control word; its bits 8 and 9 (mask 0x0300) are the precision
      // control, and 00 means single precision.
      __asm__ __volatile__("fnstcw %0" : "=m"(word));
      *static_cast<unsigned short*>(parOut) = word;
      return nullptr;
    }
  };
  // Starts at 0xFFFF so a probe that never wrote would fail the check.
  unsigned short word = 0xFFFF;
  TThread t;
  t.StartThread(&TProbe::Run, &word, KovThreadPriority::Normal, 65536, "fpu");
  t.Wait();
  EXPECT_EQ(word & 0x0300, 0);
}
#endif

namespace
{
  enum class EBody_
  {
    Normal,
    BadAlloc,
    StdException,
  };

  class TRunnable_ : public TRunnableObject
  {
  public:
    explicit TRunnable_(EBody_ parBody) : FBody(parBody) {}
    void VirtualRun() override
    {
      // Recorded while the body runs, so the test can check the thread counted itself as
      // initialized.
      FRanOnInitializedThread = KovCore_GetInitializedThreadCount();
      if (FBody == EBody_::BadAlloc)
        throw std::bad_alloc();
      if (FBody == EBody_::StdException)
        throw std::runtime_error("boom");
    }
    EBody_ FBody;
    uint32_t FRanOnInitializedThread = 0;
  };
}

TEST(ThreadTest, RunnableReportsAnEscapingExceptionAndStillCleansUp)
{
  struct TCase
  {
    EBody_ body;
    uintptr_t exitValue;
    bool runningAfter;
  };
  // A body that returns leaves exit value 0 and clears Running; an escaping exception gives exit
  // value 1 and leaves Running set, while Stopped is true in every case.
  const TCase cases[] = {{EBody_::Normal, 0, false}, {EBody_::BadAlloc, 1, true}, {EBody_::StdException, 1, true}};
  for (const TCase& c : cases)
  {
    const uint32_t before = KovCore_GetInitializedThreadCount();
    TRunnable_ runnable(c.body);
    const TThreadId id = runnable.Start(KovThreadPriority::Normal, TRunnableObject::defaultStackSize, "runnable");
    EXPECT_NE(id, 0u);
    EXPECT_EQ(runnable.Join(), 0);
    EXPECT_EQ(runnable.ExitValue(), c.exitValue);
    EXPECT_EQ(bool(runnable.Running()), c.runningAfter);
    EXPECT_TRUE(runnable.Stopped());
    EXPECT_EQ(runnable.FRanOnInitializedThread, before + 1);
    // The per-thread clean-up ran on the way out, report or not.
    EXPECT_EQ(KovCore_GetInitializedThreadCount(), before);
  }
}

namespace
{
  class TWaitingWorker_ : public TBasicThread
  {
  public:
    TWaitingWorker_() : TBasicThread(KovThreadPriority::Normal, 0x20000) { AfterCreate("waiting"); }
    void Loop() override
    {
      FOnOwnThread = CorrectThreadAccess();
      // Each wake by the event adds one; the call returns true once Terminate was asked, ending
      // Loop without counting that last wake.
      while (!WaitForEvent_ReturnIfTerminated())
        FWakeUps.fetch_add(1);
    }
    std::atomic<int> FWakeUps{0};
    std::atomic<bool> FOnOwnThread{false};
  };
}

TEST(ThreadTest, BasicThreadWakesOnItsEventAndEndsOnTerminate)
{
  TWaitingWorker_ worker;
  EXPECT_FALSE(worker.CorrectThreadAccess());
  worker.SetEventActivate();
  // Spins, yielding the CPU, until the worker thread has handled the single activation.
  while (worker.FWakeUps.load() == 0)
    sched_yield();
  worker.Terminate();
  // Exactly one wake is counted, because termination ended the loop instead of adding a second;
  // afterwards the underlying thread is joined and no longer valid.
  EXPECT_EQ(worker.FWakeUps.load(), 1);
  EXPECT_TRUE(worker.FOnOwnThread.load());
  EXPECT_FALSE(worker.FThread.IsValid());
  EXPECT_TRUE(worker.FAfterCreateDone);
}
