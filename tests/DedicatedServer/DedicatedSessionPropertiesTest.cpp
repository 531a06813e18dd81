// The property table alone: the session's value rule and its news of a change
// reach it only through the two hooks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DedicatedServer/Headers/DedicatedSessionProperties.h"
#include "DedicatedServer/Headers/DedicatedVariable.h"
#include "TestSupport/CoreTestEnvironment.h"
#include "TestSupport/LogCapture.h"

using namespace Kovan;
using namespace Kovan::Dedicated;

namespace
{
  [[maybe_unused]] ::testing::Environment* const gEnv = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Strings);

  void AddUserProperties(TDedicatedSessionProperties& parTable)
  {
    for (const char* name : {"Map", "NbIA"})
      parTable.AddDefaultProperties(estring(name), new TDedicatedVariable(estring("0"), true, true, true, false));
  }

  std::string Value(const TDedicatedSessionProperties& parTable, const char* parName)
  {
    return parTable.GetVariableValue(estring(parName))->c_str();
  }
}

// The session's value rule is asked before a value is stored, and the change news follows a stored
// change only. The news may call back into the table, which the nested change below shows.
TEST(DedicatedSessionPropertiesTest, TheSessionsRuleComesFirstAndItHearsEveryChange)
{
  Testing::TLogCapture log;
  std::vector<std::string> heard;
  // OnChanged captures this pointer by reference, and it is set only after the table exists,
  // because the hooks must be handed to the constructor first.
  TDedicatedSessionProperties* table = nullptr;
  TDedicatedSessionPropertyHooks hooks;
  // Only the pair Map="bad" is refused. Every other name or value is left to the table's own
  // limits.
  hooks.AllowNewValue = [](const estring& parName, const estring& parValue) { return !(parName == "Map" && parValue == "bad"); };
  // A change may lead the session to change another property from inside the news.
  hooks.OnChanged = [&](const estring& parName, const estring& parValue) {
    heard.push_back(std::string(parName.c_str()) + "=" + parValue.c_str());
    // The news of Map's change starts a change of NbIA from inside the callback. The vector
    // therefore shows the nested news arriving after the outer one.
    if (parName == "Map")
      table->RequestChangeProperties(estring("NbIA"), estring("2"), false, false, false, true);
  };
  TDedicatedSessionProperties properties(hooks, nullptr);
  table = &properties;
  AddUserProperties(properties);

  // A refused value reports InvalidValue, sends no news, keeps the previous value and logs the
  // reason.
  EXPECT_EQ(properties.RequestChangeProperties(estring("Map"), estring("bad"), true, false, false, false), TPropertyChangeResult::InvalidValue);
  EXPECT_TRUE(heard.empty());
  EXPECT_EQ(Value(properties, "Map"), "0");
  EXPECT_TRUE(log.Has("Variable Map not set to \"bad\" (reason : invalid value)"));

  EXPECT_EQ(properties.RequestChangeProperties(estring("Map"), estring("Bridge"), true, false, false, false), TPropertyChangeResult::Changed);
  EXPECT_EQ(heard, (std::vector<std::string>{"Map=Bridge", "NbIA=2"}));
  EXPECT_EQ(Value(properties, "NbIA"), "2");

  // Unchanged: nothing to hear.
  EXPECT_EQ(properties.RequestChangeProperties(estring("NbIA"), estring("2"), true, false, false, false),
            TPropertyChangeResult::RefusedOrUnchanged);
  // Asking for NbIA's current value "2" gives RefusedOrUnchanged, and no third entry is heard.
  EXPECT_EQ(heard.size(), 2u);

  // Without hooks every value within the limits passes.
  TDedicatedSessionProperties bare({}, nullptr);
  AddUserProperties(bare);
  // With empty hooks there is no session rule, so the "bad" that was refused above is stored.
  EXPECT_EQ(bare.RequestChangeProperties(estring("Map"), estring("bad"), true, false, false, false), TPropertyChangeResult::Changed);
}
