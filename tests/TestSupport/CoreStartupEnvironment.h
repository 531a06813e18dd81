// A test program's whole core library, started with KovCore_StartupLight before the
// first test and stopped after the last, for suites that need paths, constant strings,
// streams and dialogs together.
#pragma once
#include <gtest/gtest.h>

#include "KovCore/Headers/KovCoreMain.h"

namespace Kovan::Testing
{
  class TCoreStartupEnvironment : public ::testing::Environment
  {
  public:
    void SetUp() override { KovCore_StartupLight(); }
    void TearDown() override { KovCore_CleanupLight(); }
  };

  // Registers the environment; call once per test program, from a namespace-scope initialiser.
  inline ::testing::Environment* AddCoreStartupEnvironment() { return ::testing::AddGlobalTestEnvironment(new TCoreStartupEnvironment); }
}
