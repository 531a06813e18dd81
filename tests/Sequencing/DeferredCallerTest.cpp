/*
 * Tests the deferred-call machinery: how TDeferredCallQueue runs, flushes and releases calls, the
 * ownership of FOnAfterEval chains, the pop order and wholesale steal of the thread-safe stack,
 * the descending order of invoke paths, and how MakeDeferredCaller copies its arguments. Calls log
 * through Log_ into the fixture's FLog, and TCountedCall_ counts destructions, so each test
 * compares what ran and what was freed.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "KovCore/Headers/DeferredCall.h"
#include "Sequencing/Headers/DeferredCallTest.h"
#include "Sequencing/Headers/DeferredCaller.h"
#include "TestSupport/CoreTestEnvironment.h"

using namespace Kovan;

namespace
{
  ::testing::Environment* const sCore = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Full);

  // Points at the running fixture's FLog and is set in SetUp. Log_ and TCountedCall_ dereference
  // it, so they may only run while a fixture is alive.
  std::vector<std::string>* sLog_ = nullptr;
  int sDestroyed_ = 0;

  void Log_(const char* parText)
  {
    sLog_->push_back(parText);
    // "throw" is logged before the exception is raised, so a test can see that the failing call
    // itself ran.
    if (std::string(parText) == "throw")
      throw std::runtime_error("call failed");
  }

  // Counts its destructions.
  struct TCountedCall_ : TAbstractDeferredCall
  {
    void VirtualEvalNow(TSoftwareCommandBufferEvaluator*) override { sLog_->push_back("counted"); }
    ~TCountedCall_() override { ++sDestroyed_; }
  };

  class DeferredCallerTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      sLog_ = &FLog;
      sDestroyed_ = 0;
    }
    std::vector<std::string> FLog;
  };
}

TEST_F(DeferredCallerTest, QueueRunsInAppendOrderAndFlushRunsNothing)
{
  TDeferredCallQueue queue;
  queue.Execute();
  EXPECT_TRUE(FLog.empty());
  for (const char* name : {"a", "b", "c"})
    queue.Append(MakeDeferredFunctionCall("", &Log_, name));
  queue.Execute();
  EXPECT_EQ(FLog, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(queue.empty());

  queue.Append(new TCountedCall_);
  queue.Append(new TCountedCall_);
  // Flush destroys both pending calls without evaluating them: two destructions, and the log keeps
  // only the three earlier entries.
  queue.Flush();
  EXPECT_EQ(sDestroyed_, 2);
  EXPECT_EQ(FLog.size(), 3u);
}

TEST_F(DeferredCallerTest, QueueDestroyedWithCallsPendingReleasesThem)
{
  {
    TDeferredCallQueue queue;
    queue.Append(new TCountedCall_);
    queue.Append(new TCountedCall_);
  }
  EXPECT_EQ(sDestroyed_, 2);
  EXPECT_TRUE(FLog.empty());
}

TEST_F(DeferredCallerTest, CallsAfterAThrowingCallStayQueuedInOrder)
{
  TDeferredCallQueue queue;
  for (const char* name : {"a", "throw", "b", "c"})
    queue.Append(MakeDeferredFunctionCall("", &Log_, name));
  // The exception leaves Execute after "a" and "throw" have run. "b" and "c" stay queued and run
  // before the newly appended "d" on the next Execute.
  EXPECT_THROW(queue.Execute(), std::runtime_error);
  EXPECT_EQ(FLog, (std::vector<std::string>{"a", "throw"}));
  queue.Append(MakeDeferredFunctionCall("", &Log_, "d"));
  queue.Execute();
  EXPECT_EQ(FLog, (std::vector<std::string>{"a", "throw", "b", "c", "d"}));
}

TEST_F(DeferredCallerTest, DestroyingACallDestroysItsWholeAfterEvalChain)
{
  TCountedCall_* head = new TCountedCall_;
  TAbstractDeferredCall* tail = head;
  for (int i = 0; i < 3; ++i)
  {
    tail->FOnAfterEval.reset(new TCountedCall_);
    tail = tail->FOnAfterEval.get();
  }
  // Deleting the head frees it and its three successors, four destructions in all.
  delete head;
  EXPECT_EQ(sDestroyed_, 4);

  // A long chain is destroyed without a deep recursion.
  scopedptr<TAbstractDeferredCall> longChain(MakeDeferredFunctionCall("", &Log_, "x"));
  tail = longChain.get();
  // A 200000-link chain is long enough that recursive destruction could exhaust the stack, so the
  // reset below must finish without recursing link by link.
  for (int i = 0; i < 200000; ++i)
  {
    tail->FOnAfterEval.reset(MakeDeferredFunctionCall("", &Log_, "x"));
    tail = tail->FOnAfterEval.get();
  }
  longChain.reset();
}

TEST_F(DeferredCallerTest, StackPopsNewestFirstAndStealsWholesale)
{
  TAbstractDeferredCallThreadSafeStack from, to;
  for (const char* name : {"1", "2", "3"})
    from.push(MakeDeferredFunctionCall("", &Log_, name));
  to.StealDataFrom(from);
  EXPECT_TRUE(from.empty());
  scopedptr<TAbstractDeferredCall> call;
  // Pops come newest first, so pushes 1, 2, 3 log 3, 2, 1. Both pop forms then report an empty
  // stack.
  while (to.PopIFP(call))
    call->VirtualEvalNow(nullptr);
  EXPECT_EQ(FLog, (std::vector<std::string>{"3", "2", "1"}));
  EXPECT_FALSE(to.NonAtomicPopIFP(call));
}

TEST_F(DeferredCallerTest, InvokePathOrderIsDescendingAndStrict)
{
  using TPath = std::vector<uint32_t>;
  struct TCase
  {
    TPath left, right;
    bool less;
  };
  // Paths compare in descending element order, and a path sorts before its own prefix. So {3,1}
  // precedes {3,0}, {3,0} precedes {3}, and 0xFFFFFFFF precedes 0. Equal paths, empty ones
  // included, are never less.
  const TCase cases[] = {
    {{3, 1}, {3, 0}, true}, {{3, 0}, {3}, true}, {{3, 1}, {3}, true}, {{3}, {3, 0}, false}, {{3}, {3}, false},
    {{}, {}, false},        {{1}, {0, 2}, true}, {{0, 2}, {0}, true}, {{0}, {1}, false},    {{0xFFFFFFFFu}, {0}, true},
  };
  for (const TCase& c : cases)
  {
    EXPECT_EQ(InvokePathLess(c.left.data(), c.left.size(), c.right.data(), c.right.size()), c.less);
    const TSortableInvokePathView l(c.left.data(), c.left.size()), r(c.right.data(), c.right.size());
    EXPECT_EQ(l < r, c.less);
  }
}

TEST_F(DeferredCallerTest, MakeDeferredCallerStoresArgumentsByValue)
{
  refptr<TTestClassForDeferredCall> object(new TTestClassForDeferredCall);
  object->FValue = "before";
  scopedptr<TAbstractDeferredCall> fromNull(MakeDeferredCaller(object.get(), "", &TTestClassForDeferredCall::SetValue, (const char*)nullptr));
  fromNull->VirtualEvalNow(nullptr);
  EXPECT_TRUE(object->FValue.empty());

  char text[] = "copied";
  scopedptr<TAbstractDeferredCall> fromText(MakeDeferredCaller(object.get(), "", &TTestClassForDeferredCall::SetValue, text));
  // Overwriting the buffer after the call was built must not change the value it sets, so the
  // argument is stored as a copy.
  text[0] = 'X';
  fromText->VirtualEvalNow(nullptr);
  EXPECT_EQ(std::string(object->FValue.c_str()), "copied");

  scopedptr<TAbstractDeferredCall> fromArray(MakeDeferredCaller(object.get(), "", &TTestClassForDeferredCall::SetValue, "2"));
  fromArray->VirtualEvalNow(nullptr);
  EXPECT_EQ(std::string(object->FValue.c_str()), "2");

  DeferredCallTest();
}
