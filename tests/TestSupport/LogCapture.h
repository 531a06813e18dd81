// The network library's log lines captured for one test: installed while the
// capture lives, searched by substring, and printed when the test failed so
// that a failure shows what the code under test said.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "KovNetworkBase/Headers/NetworkHooks.h"

namespace Kovan::Testing
{
  class TLogCapture
  {
  public:
    TLogCapture()
    {
      Lines().clear();
      Network::SetLoggingFn(&Capture_);
    }
    ~TLogCapture()
    {
      if (::testing::Test::HasFailure())
        for (const std::string& line : Lines())
          std::printf("log: %s\n", line.c_str());
      Network::SetLoggingFn(&Network::DefaultLogging);
    }
    TLogCapture(const TLogCapture&) = delete;
    TLogCapture& operator=(const TLogCapture&) = delete;

    // Every line logged since the capture started or was last cleared, in order.
    static std::vector<std::string>& Lines()
    {
      static std::vector<std::string> sLines;
      return sLines;
    }
    static void Clear() { Lines().clear(); }
    // True when some line contains the text.
    static bool Has(const std::string& parText)
    {
      for (const std::string& line : Lines())
        if (line.find(parText) != std::string::npos)
          return true;
      return false;
    }

  private:
    static void Capture_(Network::LogSeverity::Type, const char* parText) { Lines().emplace_back(parText); }
  };
}
