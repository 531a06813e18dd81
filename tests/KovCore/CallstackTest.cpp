/*
 * Exercises stack capture, the TSimpleCallStack container, symbol formatting, the demangling of
 * backtrace lines and the symbol mini cache. Capture counts are compared against each other rather
 * than against fixed numbers, because frame depth depends on the build. Only text that the
 * formatting rules fix is matched exactly.
 */
#include "KovCore/Headers/Callstack.h"

#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>

#include "KovCore/Headers/CallstackSymbols.h"
#include "KovCore/Headers/ThreadIdFuncs.h"
#include "TestSupport/KovStringTestScope.h"

namespace Kovan
{
  namespace
  {
    TEST(CallstackTest, CaptureStackTraceSkipRule)
    {
      void* frames[CALLSTACK_SIZE_MAX];
      // A skip of 0 keeps every frame, so `all` is the smallest skip that leaves nothing.
      const int all = CaptureStackTrace(frames, CALLSTACK_SIZE_MAX, 0);
      ASSERT_GT(all, 2);
      EXPECT_EQ(CaptureStackTrace(frames, CALLSTACK_SIZE_MAX, all), 0);
      EXPECT_EQ(CaptureStackTrace(frames, CALLSTACK_SIZE_MAX, all + 5), 0);
      EXPECT_EQ(CaptureStackTraceOfThread(frames, CALLSTACK_SIZE_MAX, 0, 1), 0);
    }

    TEST(CallstackTest, SimpleStackCapturesOnlyTheCurrentThread)
    {
      const unsigned self = GetCurrentThreadIdFromTls();
      // The thread id from TLS and getpid() select the calling thread, whose stack this type
      // captures.
      const TSimpleCallStack mine(0, CALLSTACK_SIZE_MAX, self, getpid());
      EXPECT_GT(mine.Count(), 0u);
      // With a skip of 0, at most CALLSTACK_SIZE_MAX - 1 frames come back, one fewer than the
      // buffer holds.
      EXPECT_LE(mine.Count(), size_t(CALLSTACK_SIZE_MAX - 1));
      const TSimpleCallStack all(-1, CALLSTACK_SIZE_MAX, self, getpid());
      // A skip of -1 keeps one more frame than a skip of 0.
      EXPECT_EQ(all.Count(), mine.Count() + 1);

      // Adding 1000 to the caller's own id names some other thread, which yields an empty stack
      // with a null address block and no text.
      const TSimpleCallStack other(0, CALLSTACK_SIZE_MAX, self + 1000, getpid());
      EXPECT_EQ(other.Count(), 0u);
      EXPECT_EQ(other.UndecoratedCallStack(), nullptr);
      std::ostringstream text;
      text << other;
      EXPECT_EQ(text.str(), "");
    }

    TEST(CallstackTest, CopiesOwnTheirBlock)
    {
      void* addresses[9];
      for (int i = 0; i < 9; ++i)
        addresses[i] = reinterpret_cast<void*>(uintptr_t(0x1000 + i));
      const TSimpleCallStack first(addresses, 9);
      {
        TSimpleCallStack copy(first);
        ASSERT_EQ(copy.Count(), 9u);
        // A copy allocates its own block instead of sharing the source's, so destroying the copies
        // at the closing brace must leave `first` readable below.
        EXPECT_NE(copy.UndecoratedCallStack(), first.UndecoratedCallStack());
        TSimpleCallStack assigned(addresses, 2);
        // Assigning over a two-entry stack takes on the source's count of nine.
        assigned = first;
        EXPECT_EQ(assigned.Count(), 9u);
      }
      for (int i = 0; i < 9; ++i)
        EXPECT_EQ(first[size_t(i)], addresses[i]);
      // Beyond the largest pooled block the address list still fits.
      void* many[300] = {};
      EXPECT_EQ(TSimpleCallStack(many, 300).Count(), 300u);
    }

    TEST(CallstackTest, StackWritesOneResolvedFramePerLine)
    {
      const TSimpleCallStack stack(-1, CALLSTACK_SIZE_MAX, GetCurrentThreadIdFromTls(), getpid());
      std::ostringstream text;
      text << stack;
      const std::string out = text.str();
      // Each frame is written as its own line, so the newline count equals the frame count.
      EXPECT_EQ(size_t(std::count(out.begin(), out.end(), '\n')), stack.Count());
      EXPECT_NE(out.find("\" line 0 "), std::string::npos);
      // The first frame is backtrace's caller, inside this library's executable.
      EXPECT_NE(out.find("CallstackTest"), std::string::npos);
    }

    TEST(CallstackTest, SymbolOfAddressZeroIsEmpty)
    {
      const TCallStackSymbol symbol(nullptr, getpid());
      std::ostringstream text;
      text << symbol;
      EXPECT_EQ(text.str(), "\"\" line 0 ");
      char buffer[8];
      // Snprintf returns the full text length of 10, as snprintf does, and writes only the first 7
      // characters plus a terminator into the 8-byte buffer.
      EXPECT_EQ(symbol.Snprintf(buffer, sizeof(buffer)), 10);
      EXPECT_STREQ(buffer, "\"\" line");
    }

    TEST(CallstackTest, DemangleTable)
    {
      Testing::TKovStringScope strings;
      const struct
      {
        const char* line;
        const char* expected;
      } cases[] = {
        {"./prog(_ZN5Kovan3FooEv+0x1d) [0x4005d6]", "./prog(Kovan::Foo()+0x1d) [0x4005d6]"},
        {"./prog [0x4005d6]", "./prog [0x4005d6]"},
        {"./prog(not_mangled!+0x1) [0x1]", "./prog(not_mangled!+0x1) [0x1]"},
        {"./prog(+0x1) [0x1]", "./prog(+0x1) [0x1]"},
        {"a+b(c", "a+b(c"},
      };
      // A mangled name between '(' and '+' is replaced by its demangled form. Lines without that
      // shape, with an unmangled or empty name, or with the separators out of order come back
      // unchanged.
      for (const auto& c : cases)
        EXPECT_STREQ(DemangleIFP(c.line).c_str(), c.expected) << c.line;
      // Null and empty input both give an empty string.
      EXPECT_TRUE(DemangleIFP(nullptr).empty());
      EXPECT_TRUE(DemangleIFP("").empty());
    }

    TEST(CallstackTest, MiniCacheCountsHitsAndMisses)
    {
      Testing::TKovStringScope strings;
      TCallStackSymbolMiniCache cache;
      const TCallStackSymbol symbol(reinterpret_cast<const void*>(&getpid), getpid());
      EXPECT_STREQ(cache.GetEntry(symbol).Name.c_str(), symbol.GetName());
      // The second lookup of the same symbol is served from the cache, which gives one miss and
      // one hit.
      cache.GetEntry(symbol);
      EXPECT_EQ(cache.MissCount(), 1u);
      EXPECT_EQ(cache.HitCount(), 1u);
    }
  }
}
