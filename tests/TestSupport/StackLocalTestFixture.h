// A GoogleTest fixture that gives each test a fresh stack-local chunk cache and an
// enabled calling thread without chunks (the long-lasting heap, which holds the
// chunks, is brought up once and kept), and takes both down after the test.
#pragma once
#include <gtest/gtest.h>

#include "KovCore/Headers/SpecificHeapAllocators.h"
#include "KovCore/Headers/StackBasedAllocator.h"

namespace Kovan::Testing
{
  template <class TBase = ::testing::Test>
  class TStackLocalTestFixture : public TBase
  {
  protected:
    void SetUp() override
    {
      if (KovGlobal::sLongLastingHeap == nullptr)
        CreateLongLastingHeap();
      TStackLocal::Startup();
      TStackLocal::Startup_Thread();
    }
    void TearDown() override
    {
      TStackLocal::Cleanup_Thread();
      TStackLocal::Cleanup();
    }
  };
}
