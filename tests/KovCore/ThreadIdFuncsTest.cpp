/*
 * Tests per-thread ids held in TLS: the global counter is 0 before any draw, the first thread to
 * ask gets 1, each later thread draws the next value without reuse, an id taken with
 * DrawNewThreadId and stored with SetCurrentThreadIdInTls is kept without another draw, and the
 * main-thread id can be set and reset.
 */
#include "KovCore/Headers/ThreadIdFuncs.h"

#include <gtest/gtest.h>

#include <thread>

namespace Kovan
{
  namespace
  {
    // Taken during static initialisation, before any test could draw an id.
    const uint32_t sCounterAtLoad = globalThreadId.load();
    // Initialised after sCounterAtLoad, in declaration order within this file, so the counter is
    // read before this first draw.
    const uint32_t sFirstId = GetCurrentThreadIdFromTls();

    uint32_t IdOfNewThread()
    {
      uint32_t id = 0;
      std::thread([&] { id = GetCurrentThreadIdFromTls(); }).join();
      return id;
    }
  }

  TEST(ThreadIdTest, FirstIdIsOneAndIdsFollowInOrder)
  {
    EXPECT_EQ(sCounterAtLoad, 0u);
    EXPECT_EQ(sFirstId, 1u);
    EXPECT_EQ(GetCurrentThreadIdFromTls(), sFirstId) << "stable on one thread";

    const uint32_t before = globalThreadId.load();
    EXPECT_EQ(IdOfNewThread(), before + 1);
    EXPECT_EQ(IdOfNewThread(), before + 2) << "an ended thread's id is not reused";
    EXPECT_EQ(GetCurrentThreadIdFromTls(), sFirstId);
  }

  TEST(ThreadIdTest, ThreadGivenItsIdAtCreationDoesNotDrawAnother)
  {
    const uint32_t given = DrawNewThreadId();
    uint32_t seen = 0;
    std::thread(
      [&]
      {
        SetCurrentThreadIdInTls(given);
        seen = GetCurrentThreadIdFromTls();
      })
      .join();
    EXPECT_EQ(seen, given);
    // The counter still equals given, so the thread's lookup used the stored id and drew no new
    // one.
    EXPECT_EQ(globalThreadId.load(), given);
  }

  TEST(ThreadIdTest, MainThreadIdIsSetAndReset)
  {
    KovCore_ResetMainThreadId();
    // The reset value is the one the test expects whenever no main thread is set.
    EXPECT_EQ(SMainThreadId, 0xABADCAFEu);
    KovCore_SetCurrentThreadAsMainThreadId();
    EXPECT_EQ(SMainThreadId, GetCurrentThreadIdFromTls());
    KovCore_ResetMainThreadId();
    EXPECT_EQ(SMainThreadId, 0xABADCAFEu);
  }
}
