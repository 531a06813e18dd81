// The player variables an "add_ai" command gives a new AI, read as JSON from a
// player's or the console's text: any text gives a map (possibly empty) and
// reads the same twice.
#include <cstdint>
#include <cstdlib>

#include "DedicatedServer/Headers/AIPropertiesReader.h"
#include "KovCore/Headers/KovCoreMain.h"

namespace
{
  void Require_(bool parCondition)
  {
    if (!parCondition)
      std::abort();
  }
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  Kovan::KovCore_StartupLight();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* parData, size_t parSize)
{
  using namespace Kovan;
  const estring text(reinterpret_cast<const char*>(parData), parSize);
  TFastHashMap<estring, estring> first;
  Dedicated::ReadAIProperties(text, first);
  TFastHashMap<estring, estring> second;
  Dedicated::ReadAIProperties(text, second);
  Require_(first.size() == second.size());
  for (const auto& entry : first)
  {
    const auto found = second.find(entry.first);
    Require_(found != second.end() && found->second == entry.second);
  }
  return 0;
}
