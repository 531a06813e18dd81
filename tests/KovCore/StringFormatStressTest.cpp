/*
 * Runs eight threads that each format 2000 lines through Format and compare each with the same
 * text built by a standard stream. Every hundredth round, a thread also builds and calls a dialog
 * helper, so all threads write into the shared ignore-always cache at the same time. After
 * joining, the test expects no mismatch, one cache entry per helper call, and every site
 * remembered. KovDialog_Startup comes before any thread starts and KovDialog_Cleanup runs only
 * after all have joined.
 */
#include "KovCore/Headers/StringFormat.h"

#include <atomic>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KovCore/Headers/MessageDlg.h"
#include "TestSupport/KovStringTestScope.h"

namespace Kovan
{
  namespace
  {
    // Eight threads format at once, each with its own stream, while raising
    // ignore-always dialogs from distinct sites that all land in the one cache.
    TEST(StringFormatStressTest, ThreadsFormatAndRememberSitesConcurrently)
    {
      Testing::TKovStringScope strings;
      KovDialog_Startup();
      constexpr int THREADS = 8;
      constexpr int ROUNDS = 2000;
      // Static, so the lambdas can read it without capturing it.
      static const char sites[THREADS][8] = {"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7"};
      std::atomic<int> mismatches{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([t, &mismatches] {
          for (int i = 0; i < ROUNDS; ++i)
          {
            // The value 0.5 * i is a double, so half of the rounds end in ".5" and the stream's
            // default double form is exercised as well as integers.
            const estring line = Format("thread %1 round %2 value %3", t, i, 0.5 * i);
            std::ostringstream expected;
            expected << "thread " << t << " round " << i << " value " << 0.5 * i;
            if (expected.str() != line.c_str())
              ++mismatches;
            // Rounds 0, 100, …, 1900 give 20 helper calls per thread, 160 in all, which is the
            // cache size checked after the join.
            if (i % 100 == 0)
            {
              // i / 100 runs from 0 to 19, so each thread's twenty calls differ in this argument;
              // 19, the last, is the value asked about for every site at the end.
              const TKovDialogHelper helper(sites[t], i / 100, 1, 7, "Cap", false);
              helper(L"site %1", i);
            }
          }
        });
      for (std::thread& thread : threads)
        thread.join();
      EXPECT_EQ(mismatches.load(), 0);
      // The exact count fails if two concurrent insertions are lost or merged.
      EXPECT_EQ(sKovDialogIgnoreAlwaysCache->size(), size_t(THREADS * ROUNDS / 100));
      for (int t = 0; t < THREADS; ++t)
        EXPECT_TRUE(KovDialogIsAssertIgnored(sites[t], 19));
      KovDialog_Cleanup();
    }
  }
}
