// The session's test settings as the environment variable spells them.
#include <gtest/gtest.h>

#include <cstdint>

#include "DedicatedServer/Headers/DedicatedSession.h"

using namespace Kovan::Dedicated;

// Each row gives the text to parse, whether Parse should succeed, and the fields expected
// afterwards. The empty row shows the defaults that any key left out keeps: 1000 ms per second, no
// seed, a 10000 ms host wait and a 30000 ms login time-out.
TEST(DedicatedSessionSettings, ParseTable)
{
  struct Case
  {
    const char* text;
    bool ok;
    uint32_t second;
    bool hasSeed;
    uint32_t seed;
    // The default member values let a row leave out waithost and login. A row without them expects
    // the parser's defaults.
    uint32_t waitHost = 10000;
    uint32_t login = 30000;
  } cases[] = {
    {"", true, 1000, false, 0},
    {"second=50", true, 50, false, 0},
    {"seed=0,second=7", true, 7, true, 0},
    {"seed=4294967295", true, 1000, true, 4294967295u},
    {"seed=4294967296", false, 1000, false, 0},
    {"second=", false, 1000, false, 0},
    {"second=-1", false, 1000, false, 0},
    {"tick=5", false, 1000, false, 0},
    {"second=5x", false, 1000, false, 0},
    {"waithost=400,second=20", true, 20, false, 0, 400},
    {"waithost=0", false, 1000, false, 0},
    {"login=1500,second=20", true, 20, false, 0, 10000, 1500},
    {"login=0", false, 1000, false, 0},  // no login time-out of zero
  };
  for (const Case& c : cases)
  {
    TDedicatedSessionSettings settings;
    EXPECT_EQ(TDedicatedSessionSettings::Parse(c.text, settings), c.ok) << c.text;
    // After a refusal no field is checked, so a failed parse may leave the settings in any state.
    if (c.ok)
    {
      EXPECT_EQ(settings.SecondLengthMs, c.second) << c.text;
      EXPECT_EQ(settings.HasSeed, c.hasSeed) << c.text;
      EXPECT_EQ(settings.Seed, c.seed) << c.text;
      EXPECT_EQ(settings.WaitHostMs, c.waitHost) << c.text;
      EXPECT_EQ(settings.LoginTimeoutMs, c.login) << c.text;
    }
  }
}
