#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ServerTools/Headers/LogLimiter.h"
#include "TestSupport/CoreTestEnvironment.h"
#include "TestSupport/LogCapture.h"

using namespace Kovan;
using Kovan::ServerTools::TLogLimiter;
using Kovan::Testing::TLogCapture;
namespace LogSeverity = Kovan::Network::LogSeverity;

namespace
{
  [[maybe_unused]] ::testing::Environment* const gEnv = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Strings);

  THighPerformanceCounter At(double parSeconds) { return GetHighPerformanceFromSec(parSeconds); }

  constexpr size_t REFUSED = 0;
  constexpr size_t LOCKED = 1;
  constexpr size_t CHECK = 99;  // the loop's pass: WriteLeftOversIFN

  TLogLimiter TwoKinds_()
  {
    TLogLimiter log;
    EXPECT_EQ(log.AddKind("Refused", LogSeverity::info), REFUSED);
    EXPECT_EQ(log.AddKind("Locked", LogSeverity::warn), LOCKED);
    return log;
  }
}

TEST(LogLimiterTest, OneLineASecondPerKindAndEveryLineLeftOutIsCounted)
{
  TLogCapture capture;
  TLogLimiter log = TwoKinds_();
  struct TStep
  {
    double At;
    size_t Kind;
    const char* Line;      // what is logged, or nothing for a check
    const char* Written;   // what the log then gets; "" for nothing
  };
  const TStep steps[] = {
    {10.0, REFUSED, "Refused a", "Refused a"},  // the first of a quiet spell at once
    {10.1, REFUSED, "Refused b", ""},
    {10.2, LOCKED, "Locked c", "Locked c"},  // each kind has its own window
    {10.5, REFUSED, "Refused d", ""},
    {10.9, CHECK, nullptr, ""},  // the window is not over
    {11.0, REFUSED, "Refused e", "Refused e (2 more like it left out)"},
    {11.1, REFUSED, "Refused f", ""},
    {11.2, LOCKED, "Locked g", "Locked g"},
    {11.9, CHECK, nullptr, ""},
    {12.05, CHECK, nullptr, "Refused: 1 more left out"},  // a quiet window's count, on its own line...
    {12.5, REFUSED, "Refused h", ""},                     // ...which takes the next window
    {13.0, CHECK, nullptr, ""},
    {13.1, CHECK, nullptr, "Refused: 1 more left out"},
    {13.2, CHECK, nullptr, ""},  // nothing left to say
    {20.0, REFUSED, "Refused i", "Refused i"},
    {20.1, REFUSED, "Refused j", ""},
    {20.2, LOCKED, "Locked k", "Locked k"},
    {20.3, LOCKED, "Locked l", ""},
    {5.0, REFUSED, "Refused m", "Refused m (1 more like it left out)"},  // a clock that went back opens a window
  };
  for (const TStep& step : steps)
  {
    capture.Clear();
    if (step.Kind == CHECK)
      log.WriteLeftOversIFN(At(step.At));
    else
      log.Write(step.Kind, step.Line, At(step.At));
    const std::vector<std::string> expected = *step.Written == '\0' ? std::vector<std::string>{} : std::vector<std::string>{step.Written};
    EXPECT_EQ(capture.Lines(), expected) << "at " << step.At;
    if (!capture.Lines().empty())
    {
      // Each kind keeps its severity.
      EXPECT_EQ(capture.Severity(0), std::string(step.Written).rfind("Locked", 0) == 0 ? LogSeverity::warn : LogSeverity::info) << step.At;
    }
  }
  EXPECT_EQ(log.GetLeftOut(REFUSED), 0u);
  EXPECT_EQ(log.GetLeftOut(LOCKED), 1u);
  // At the owner's end, whatever the windows.
  capture.Clear();
  log.WriteLeftOvers();
  EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"Locked: 1 more left out"}));
  EXPECT_EQ(capture.Severity(0), LogSeverity::warn);
}

TEST(LogLimiterTest, AKindNeverAddedWritesEveryLine)
{
  TLogCapture capture;
  TLogLimiter log = TwoKinds_();
  log.Write(7, "unknown 1", At(1.0));
  log.Write(7, "unknown 2", At(1.0));
  EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"unknown 1", "unknown 2"}));
  EXPECT_EQ(log.GetLeftOut(7), 0u);
}
