// The player variables an "add_ai" command gives a new AI, read as JSON from a
// player's or the console's text: any text gives a map (possibly empty) and
// reads the same twice.
#include <cstdint>

#include "DedicatedServer/Headers/AIPropertiesReader.h"
#include "fuzz/FuzzRequire.h"
#include "fuzz/FuzzStartup.h"

using Kovan::Fuzzing::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* parData, size_t parSize)
{
  using namespace Kovan;
  const estring text(reinterpret_cast<const char*>(parData), parSize);
  TFastHashMap<estring, estring> first;
  Dedicated::ReadAIProperties(text, first);
  TFastHashMap<estring, estring> second;
  Dedicated::ReadAIProperties(text, second);
  Require(first.size() == second.size());
  for (const auto& entry : first)
  {
    const auto found = second.find(entry.first);
    Require(found != second.end() && found->second == entry.second);
  }
  return 0;
}
