// curl's process-wide state, set up once before a test program's first
// transfer and cleaned up after its last.
#pragma once
#include <gtest/gtest.h>

#include <curl/curl.h>

namespace Kovan::Testing
{
  inline ::testing::Environment* AddCurlGlobalEnvironment()
  {
    struct TCurlGlobal : ::testing::Environment
    {
      void SetUp() override { curl_global_init(CURL_GLOBAL_DEFAULT); }
      void TearDown() override { curl_global_cleanup(); }
    };
    return ::testing::AddGlobalTestEnvironment(new TCurlGlobal);
  }
}
