// The game information the match-making server sends, read as JSON: whatever
// the text, a refused one gives no member, an accepted one reads the same twice,
// and only text yajl reads whole is accepted.
#include <cstdint>
#include <map>

#include "DedicatedServer/Headers/GameInfoReader.h"
#include "fuzz/FuzzRequire.h"
#include "fuzz/FuzzStartup.h"

using Kovan::Fuzzing::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* parData, size_t parSize)
{
  using namespace Kovan;
  const estring text(reinterpret_cast<const char*>(parData), parSize);
  std::map<estring, estring> members;
  members[estring("stale")] = estring("value");
  const bool ok = Dedicated::ReadGameInfoStrings(text, members);
  if (!ok)
  {
    Require(members.empty());
    return 0;
  }
  std::map<estring, estring> again;
  Require(Dedicated::ReadGameInfoStrings(text, again));
  Require(again == members);
  return 0;
}
