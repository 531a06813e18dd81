// The network library's log lines captured for one test: installed while the
// capture lives, searched by substring or read by severity, and printed when
// the test failed so that a failure shows what the code under test said.
// Beside it, libevent's own lines captured the same way.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "KovNetworkBase/Headers/SocketManager.h"

namespace Kovan::Testing
{
  class TLogCapture
  {
  public:
    TLogCapture()
    {
      Clear();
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
    static const std::vector<std::string>& Lines() { return Texts_(); }
    // The lines of one severity, in order.
    static std::vector<std::string> Lines(Network::LogSeverity::Type parSeverity)
    {
      std::vector<std::string> out;
      for (size_t i = 0; i < Texts_().size(); ++i)
        if (Severities_()[i] == parSeverity)
          out.push_back(Texts_()[i]);
      return out;
    }
    // The severity of the line at that position of Lines().
    static Network::LogSeverity::Type Severity(size_t parIndex) { return Severities_().at(parIndex); }
    static void Clear()
    {
      Texts_().clear();
      Severities_().clear();
    }
    // True when some line contains the text.
    static bool Has(const std::string& parText)
    {
      for (const std::string& line : Lines())
        if (line.find(parText) != std::string::npos)
          return true;
      return false;
    }
    // How many lines are exactly the text.
    static size_t Count(const std::string& parText)
    {
      size_t n = 0;
      for (const std::string& line : Lines())
        n += line == parText;
      return n;
    }
    // True when a line of that severity is exactly the text.
    static bool HasLine(Network::LogSeverity::Type parSeverity, const std::string& parText)
    {
      for (const std::string& line : Lines(parSeverity))
        if (line == parText)
          return true;
      return false;
    }

  private:
    static std::vector<std::string>& Texts_()
    {
      static std::vector<std::string> sTexts;
      return sTexts;
    }
    static std::vector<Network::LogSeverity::Type>& Severities_()
    {
      static std::vector<Network::LogSeverity::Type> sSeverities;
      return sSeverities;
    }
    static void Capture_(Network::LogSeverity::Type parSeverity, const char* parText)
    {
      Texts_().emplace_back(parText);
      Severities_().push_back(parSeverity);
    }
  };

  // libevent's own lines (its warnings and errors) while the capture lives; a
  // fatal error of libevent still ends the process, as libevent expects.
  class TLibEventLogCapture
  {
  public:
    TLibEventLogCapture()
    {
      Lines_().clear();
      Network::RouteLibEventLogging(&Capture_, &Fatal_);
    }
    ~TLibEventLogCapture() { Network::RouteLibEventLogging(nullptr, nullptr); }
    TLibEventLogCapture(const TLibEventLogCapture&) = delete;
    TLibEventLogCapture& operator=(const TLibEventLogCapture&) = delete;

    static const std::vector<std::string>& Lines() { return Lines_(); }
    static void Clear() { Lines_().clear(); }

  private:
    static std::vector<std::string>& Lines_()
    {
      static std::vector<std::string> sLines;
      return sLines;
    }
    static void Capture_(int, const char* parText) { Lines_().emplace_back(parText); }
    static void Fatal_(int parCode)
    {
      std::fprintf(stderr, "libevent fatal error %d\n", parCode);
      std::abort();
    }
  };
}
