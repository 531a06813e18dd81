// A command line from a player or the console: its words, its numbers and
// identities as whole decimal tokens, and the form a log line shows. Whatever
// the text, a number is all digits, and the log form holds no control
// character (leading zeros are allowed: "007" is 7).
#include <cstdint>

#include "DedicatedServer/Headers/DedicatedCommandParsing.h"
#include "KovNetworkBase/Headers/KovNetId.h"
#include "fuzz/FuzzRequire.h"
#include "fuzz/FuzzStartup.h"

using Kovan::Fuzzing::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* parData, size_t parSize)
{
  using namespace Kovan;
  using namespace Kovan::Dedicated;
  const estring text(reinterpret_cast<const char*>(parData), parSize);
  estring head, rest;
  SplitAtFirstBlank(text, head, rest);
  for (const estring& token : SplitIntoTokens(text))
  {
    Require(token.size() != 0);
    uint32_t value = 0;
    if (ParseDecimalU32_ROK(token, value))
    {
      for (size_t i = 0; i < token.size(); ++i)
        Require(token.c_str()[i] >= '0' && token.c_str()[i] <= '9');
    }
    const Network::TKovNetId id = ClientIdFromToken(token);
    if (id.IsValid())
      Require(token.c_str()[0] >= '0' && token.c_str()[0] <= '9');
  }
  const estring forLog = CommandForLog(nullptr, text);
  for (size_t i = 0; i < forLog.size(); ++i)
    Require(static_cast<unsigned char>(forLog.c_str()[i]) >= 0x20);
  return 0;
}
