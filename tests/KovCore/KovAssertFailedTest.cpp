/*
 * Tests the assertion reporter with a probe that reports no debugger and an observer that records
 * each debug-output text, so KovAssertFailed can be called and return. TearDown removes both hooks
 * and empties the ignore set under the assertion lock. The tests cover the reported text, sites in
 * the ignore set, the call with no arguments, and EAssertionError's message.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KovCore/Headers/Assertion.h"
#include "KovCore/Headers/AssertionSites.h"
#include "KovCore/Headers/CriticalSection.h"
#include "KovCore/Headers/Exception.h"
#include "TestSupport/CoreTestEnvironment.h"

using namespace Kovan;

namespace
{
  ::testing::Environment* const sCore = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Full);

  std::vector<std::wstring> sOutput_;
  void Record_(const wchar_t* parText) { sOutput_.emplace_back(parText); }
  // Returning false makes the reporter act as if no debugger is attached, so the test goes on.
  bool NoDebugger_() { return false; }

  class KovAssertFailedTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      sOutput_.clear();
      SetAssertDebuggerProbeForTests(&NoDebugger_);
      SetAssertDebugOutputObserverForTests(&Record_);
    }
    void TearDown() override
    {
      SetAssertDebuggerProbeForTests(nullptr);
      SetAssertDebugOutputObserverForTests(nullptr);
      // AssertsToIgnore is guarded by this lock; clearing it stops a site ignored by one test from
      // silencing later ones.
      TCriticalSectionScopeLock lock(GetAssertionCriticalSection());
      AssertsToIgnore.clear();
    }
  };

  const char* const kFile = "a.cpp";
  const char* const kTest = "x > 0";
}

TEST_F(KovAssertFailedTest, ReportsTheSiteWithItsCallStackAndGoesOn)
{
  KovAssertFailed(kFile, 12, kTest, nullptr);
  ASSERT_EQ(sOutput_.size(), 1u);
  // find rather than equality, because the recorded text also carries the call stack; a null
  // message prints as "(no message)".
  EXPECT_NE(sOutput_[0].find(L"a.cpp(12): ASSERTION FAILED: (x > 0): (no message)\n"), std::wstring::npos);
  KovAssertFailed(kFile, 12, kTest, "why");
  ASSERT_EQ(sOutput_.size(), 2u);
  EXPECT_NE(sOutput_[1].find(L": (x > 0): why\n"), std::wstring::npos);
}

TEST_F(KovAssertFailedTest, IgnoredSiteProducesNothing)
{
  {
    TCriticalSectionScopeLock lock(GetAssertionCriticalSection());
    AssertsToIgnore.insert(TAssertKey{kFile, kTest, 12});
  }
  KovAssertFailed(kFile, 12, kTest, "silent");
  EXPECT_TRUE(sOutput_.empty());
  // Another line of the same file is another site.
  KovAssertFailed(kFile, 13, kTest, "heard");
  EXPECT_EQ(sOutput_.size(), 1u);
}

TEST_F(KovAssertFailedTest, MinimalAssertionGoesOnWithoutADebugger)
{
  KovAssertFailed();
  LeaveAssert();
  SUCCEED();
}

TEST_F(KovAssertFailedTest, NoDebuggerIsTheParentOfTheTests)
{
  EXPECT_FALSE(IsInDebugger());
}

TEST_F(KovAssertFailedTest, AssertionErrorMessage)
{
  const EAssertionError error("a.cpp", 12, "x > 0", "");
  // With an empty stack the message ends right after the test text; a non-empty stack is appended
  // after that newline as it stands.
  EXPECT_STREQ(error.what(), "a.cpp(12): ASSERT RELEASE FAILED: x > 0\n");
  const EAssertionError withStack("b.cpp", 3, "p", "frame1\nframe2\n");
  EXPECT_STREQ(withStack.what(), "b.cpp(3): ASSERT RELEASE FAILED: p\nframe1\nframe2\n");
}

TEST_F(KovAssertFailedTest, AllZeroKeyHashesAsTwentyFourZeroBytes)
{
  EXPECT_EQ(hash_value(TAssertKey{nullptr, nullptr, 0}), 1531491333u);
}
