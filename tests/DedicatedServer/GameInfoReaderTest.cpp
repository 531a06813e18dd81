#include <gtest/gtest.h>

#include <map>

#include "DedicatedServer/Headers/GameInfoReader.h"
#include "TestSupport/CoreTestEnvironment.h"

using namespace Kovan;

namespace
{
  [[maybe_unused]] ::testing::Environment* const gEnv = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Strings);
}

TEST(GameInfoReaderTest, OnlyStringMembersOfAnObjectAreTaken)
{
  struct TCase { const char* json; bool parsed; std::map<std::string, std::string> members; };
  const TCase cases[] = {
    {R"({"StatsURL": "http://h/db", "gameVersion": "12"})", true, {{"StatsURL", "http://h/db"}, {"gameVersion", "12"}}},
    {R"({"StatsURL": 5, "n": null, "o": {"StatsURL": "inner"}, "a": ["x"]})", true, {}},
    {R"({"k": "first", "k": "last"})", true, {{"k", "last"}}},
    {R"(["StatsURL", "x"])", true, {}},
    {R"("just text")", true, {}},
    {R"({"Name": "caf\u00e9"})", true, {{"Name", "caf\xc3\xa9"}}},
    {"{", false, {}},
    {"", false, {}},
    {"not json", false, {}},
  };
  for (const TCase& c : cases)
  {
    std::map<estring, estring> members;
    members[estring("stale")] = estring("x");
    EXPECT_EQ(Dedicated::ReadGameInfoStrings(estring(c.json), members), c.parsed) << c.json;
    std::map<std::string, std::string> got;
    for (const auto& m : members)
      got[m.first.c_str()] = m.second.c_str();
    EXPECT_EQ(got, c.members) << c.json;
  }
  // Text cut at an embedded NUL is not what the peer sent.
  std::map<estring, estring> members;
  EXPECT_FALSE(Dedicated::ReadGameInfoStrings(estring("{}\0{\"a\":\"b\"}", 12), members));
}
