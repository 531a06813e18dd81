/*
 * Tests the guarded TCriticalSection and the other locking primitives. The report callback is
 * redirected so assertion texts land in sReports. The tests show that guard words are checked
 * before and after locking, that each corrupted word gives its own report, and that the destructor
 * writes a fixed value into every guard and nulls FRealCS. Further tests cover recursive entry,
 * scope locks, the spin lock, semaphore counts and timed waits, the recursive mutex, thread-role
 * records and the global shutdown sections.
 */
#include "KovCore/Headers/CriticalSection.h"

#include <gtest/gtest.h>
#include <semaphore.h>

#include <chrono>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "KovCore/Headers/Assertion.h"
#include "KovCore/Headers/ThreadIdFuncs.h"

namespace Kovan
{
  namespace
  {
    // Collects each report text sent through the callback, in arrival order.
    std::vector<std::wstring> sReports;
    void RecordReport(void*, const wchar_t* parText) { sReports.emplace_back(parText); }

    class CriticalSectionTest : public ::testing::Test
    {
    protected:
      // Clears reports left by earlier tests and sends new ones here; TearDown removes the
      // callback so later tests are not affected.
      void SetUp() override
      {
        sReports.clear();
        SetSendReportCallback(&RecordReport);
      }
      void TearDown() override { SetSendReportCallback(nullptr); }

      static size_t CountReportsContaining(const wchar_t* parText)
      {
        size_t n = 0;
        for (const std::wstring& report : sReports)
          if (report.find(parText) != std::wstring::npos)
            ++n;
        return n;
      }
    };

    // Whether another thread can take the section now; one that does gives it back.
    bool OtherThreadCanEnter(CSHandle::TCriticalSection& parSection)
    {
      bool entered = false;
      // TryEnter runs on a new thread because the section is recursive and would always let its
      // owner in; the join makes sure the section is given back before returning.
      std::thread other(
        [&]
        {
          entered = parSection.TryEnter();
          if (entered)
            parSection.Leave();
        });
      other.join();
      return entered;
    }
  }

  TEST_F(CriticalSectionTest, IntactGuardsReportNothing)
  {
    CSHandle::TCriticalSection section(4000);
    section.Enter("test");
    // The owner can enter again, so two Leave calls are needed.
    EXPECT_TRUE(section.TryEnter());
    section.Leave();
    section.Leave();
    EXPECT_TRUE(sReports.empty());
  }

  TEST_F(CriticalSectionTest, CorruptedGuardIsReportedBeforeAndAfterLockingAndTheLockStillWorks)
  {
    CSHandle::TCriticalSection section(4000);
    // Enter checks the guards both before and after taking the lock, so a single bad word yields
    // two reports.
    section.FGuard4 = 0x12345678u;
    section.Enter("test");
    ASSERT_EQ(sReports.size(), 2u);
    EXPECT_EQ(CountReportsContaining(L"Guard4 Corrupted"), 2u);
    EXPECT_EQ(CountReportsContaining(L"(FGuard4 == 0xCAFEBABE)"), 2u);
    // The report names this repository's own source file.
    EXPECT_EQ(sReports[0].rfind(L"KovCore/Sources/CriticalSection.cpp(", 0), 0u) << sReports[0];
    // assertFinalCrashMsg begins with "File : " followed by the source path, 42 characters in all.
    EXPECT_STREQ(std::string(assertFinalCrashMsg).substr(0, 42).c_str(), "File : KovCore/Sources/CriticalSection.cpp");

    // The lock was taken: another thread cannot get it.
    EXPECT_FALSE(OtherThreadCanEnter(section));
    section.Leave();
    // Word 4 is restored and the reports cleared, so the section is intact again before it is
    // destroyed.
    section.FGuard4 = CSHandle::GUARD_EVEN;
    sReports.clear();
  }

  TEST_F(CriticalSectionTest, EveryCorruptedWordIsReportedInOrder)
  {
    CSHandle::TCriticalSection section(4000);
    // CheckGuard reports the three zeroed words separately, in word order.
    section.FGuard1 = section.FGuard3 = section.FGuard7 = 0;
    section.CheckGuard();
    ASSERT_EQ(sReports.size(), 3u);
    EXPECT_NE(sReports[0].find(L"Guard1 Corrupted"), std::wstring::npos);
    EXPECT_NE(sReports[1].find(L"Guard3 Corrupted"), std::wstring::npos);
    EXPECT_NE(sReports[2].find(L"Guard7 Corrupted"), std::wstring::npos);
    // The odd-numbered words take GUARD_ODD here, as word 4 took GUARD_EVEN above.
    section.FGuard1 = section.FGuard3 = section.FGuard7 = CSHandle::GUARD_ODD;
  }

  TEST_F(CriticalSectionTest, DestructorLeavesDeadGuardWords)
  {
    // Placement new into local storage lets the test read the fields after the destructor has run,
    // without the memory being freed.
    alignas(CSHandle::TCriticalSection) unsigned char storage[sizeof(CSHandle::TCriticalSection)];
    auto* section = new (storage) CSHandle::TCriticalSection(4000);
    section->~TCriticalSection();
    for (uint32_t word : {section->FGuard1, section->FGuard2, section->FGuard3, section->FGuard4, section->FGuard5, section->FGuard6,
                          section->FGuard7})
      EXPECT_EQ(word, 0xD00DD00Du);
    // The destroyed section no longer holds its underlying lock pointer.
    EXPECT_EQ(section->FRealCS, nullptr);
    EXPECT_TRUE(sReports.empty());
    // What a late Enter checks first: a destroyed section is reported, word by word.
    section->CheckGuard();
    // All seven words hold the destroyed value, so each one is reported.
    EXPECT_EQ(sReports.size(), 7u);
    sReports.clear();
  }

  TEST_F(CriticalSectionTest, TryEnterIsRecursiveForTheOwnerAndFailsForOthers)
  {
    CSHandle::TCriticalSection section(4000);
    section.Enter();
    section.Enter();
    EXPECT_TRUE(section.TryEnter());
    section.Leave();
    section.Leave();
    EXPECT_FALSE(OtherThreadCanEnter(section)) << "still held once";
    section.Leave();
    EXPECT_TRUE(OtherThreadCanEnter(section));
  }

  TEST_F(CriticalSectionTest, ScopeLocks)
  {
    CSHandle::TCriticalSection section(4000);
    {
      TCriticalSectionScopeLock lock(section, "scope");
      EXPECT_FALSE(OtherThreadCanEnter(section));
    }
    {
      // The AllowNULL lock accepts nullptr and then locks nothing.
      TCriticalSectionScopeLockAllowNULL nullLock(nullptr);
      TCriticalSectionScopeLockAllowNULL lock(&section);
      EXPECT_FALSE(OtherThreadCanEnter(section));
    }
    // Both scope locks have ended, so the section is free again.
    EXPECT_TRUE(OtherThreadCanEnter(section));
  }

  TEST(AtomicSpinLockTest, TryLockFailsWhileHeld)
  {
    TAtomicSpinLock spinLock;
    EXPECT_TRUE(spinLock.TryLock());
    EXPECT_FALSE(spinLock.TryLock());
    spinLock.Unlock();
    {
      // TLock holds the spin lock for its scope and releases it at the closing brace.
      TAtomicSpinLock::TLock lock(spinLock);
      EXPECT_FALSE(spinLock.TryLock());
    }
    EXPECT_TRUE(spinLock.TryLock());
    spinLock.Unlock();
  }

  TEST(SemaphoreTest, CountsAndTimedLock)
  {
    // The count starts at 0 with a maximum of 10, so the semaphore is locked at once; Unlock(3)
    // then allows three passes.
    TSemaphore semaphore(0, 10, "test");
    EXPECT_TRUE(semaphore.IsLocked());
    semaphore.Unlock(3);
    EXPECT_FALSE(semaphore.IsLocked());
    semaphore.Lock();
    semaphore.Lock();
    semaphore.Lock();
    EXPECT_TRUE(semaphore.IsLocked());
    EXPECT_FALSE(semaphore.TimedLock(0)) << "a fourth would block";

    // 49 ms instead of 50 leaves room for clock rounding, while still showing that TimedLock
    // waited rather than failing at once.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(semaphore.TimedLock(50));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(49));

    semaphore.Unlock(1);
    EXPECT_TRUE(semaphore.TimedLock(50));
    semaphore.Unlock(1);
    // LockUnlock takes one count and gives it back, so the count stays 1 and the semaphore stays
    // unlocked.
    semaphore.LockUnlock();
    EXPECT_FALSE(semaphore.IsLocked());
  }

  TEST(SemaphoreTest, AnImpossibleInitialCountIsRefused)
  {
    // An initial count this large is refused with std::system_error.
    EXPECT_THROW(TSemaphore(0xFFFFFFFFu, 0, "too many"), std::system_error);
  }

  TEST(SemaphoreTest, ReleasesPastTheLargestCountStopAtIt)
  {
    // Neither a release too large for the count nor one onto a full count may
    // wrap it into one that reads as taken.
    for (const unsigned first : {0xFFFFFFFFu, unsigned(SEM_VALUE_MAX)})
    {
      TSemaphore semaphore(0, 0, "full");
      // The first release of 0xFFFFFFFF or SEM_VALUE_MAX fills the count; the second, of 2, must
      // leave it at that ceiling, so a TimedLock(0) still succeeds.
      semaphore.Unlock(first);
      semaphore.Unlock(2);
      EXPECT_FALSE(semaphore.IsLocked()) << first;
      EXPECT_TRUE(semaphore.TimedLock(0)) << first;
    }
  }

  TEST(MutexTest, IsRecursive)
  {
    TMutex mutex("test");
    mutex.Lock();
    mutex.Lock();
    mutex.Unlock();
    mutex.Unlock();
    mutex.LockUnlock();
  }

  TEST(ThreadRolesTest, DiskThreadSlotsKeepTheFirstThree)
  {
    const uint32_t self = GetCurrentThreadIdFromTls();
    EXPECT_FALSE(IsCurrentThreadIsDiskThread());
    // Three other ids take the disk-thread slots first, so the current thread, added fourth, is
    // not recognised.
    AddDiskThreadId(self + 100);
    AddDiskThreadId(self + 101);
    AddDiskThreadId(self + 102);
    AddDiskThreadId(self);
    EXPECT_FALSE(IsCurrentThreadIsDiskThread()) << "the fourth id is dropped";
  }

  TEST(ThreadRolesTest, AIThread)
  {
    // No thread has taken the AI role yet, so the id reads 0; ForgetThreadIAId later returns it to
    // 0.
    EXPECT_EQ(GetIAThreadId(), 0u);
    ThisThreadIsNowIAThread();
    EXPECT_EQ(GetIAThreadId(), GetCurrentThreadIdFromTls());
    ForgetThreadIAId();
    EXPECT_EQ(GetIAThreadId(), 0u);
  }

  TEST(GlobalShutdownTest, EnterThenLeaveReturnsUntilAllAreTaken)
  {
    // Before the shutdown sections are taken, enter-then-leave returns at once.
    EnterThenLeaveCriticalSectionForGlobalShutdown();
    EnterAllCriticalSectionForGlobalShutdown();
    // The owner itself still passes (recursive); another thread would block from now on.
    EnterThenLeaveCriticalSectionForGlobalShutdown();
  }
}
