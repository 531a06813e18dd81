// GUID texts from outside: the braced dashed form and the colon form. An accepted
// braced text gives the GUID whose dashed form it spells (in lower case); a refused
// one leaves the output untouched. The colon form either parses or throws
// EException, and a parsed GUID prints as a colon text that parses back to it.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "KovCore/Headers/Exception.h"
#include "KovCore/Headers/GUID.h"
#include "fuzz/FuzzRequire.h"
#include "fuzz/FuzzStartup.h"

using Kovan::Fuzzing::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* parData, size_t parSize)
{
  const std::string text(reinterpret_cast<const char*>(parData), parSize);

  const Kovan::TGUID sentinel(1, 2, 3, 4);
  Kovan::TGUID parsed = sentinel;
  if (Kovan::TryParseGUID(parsed, text.c_str()))
  {
    char dashed[Kovan::TGUID::SizeOfGUIDString];
    Kovan::ConvertToString(parsed, dashed);
    for (size_t i = 0; i < sizeof(dashed); ++i)
      Require(dashed[i] == std::tolower(static_cast<unsigned char>(text[1 + i])));
  }
  else
    Require(parsed == sentinel);

  try
  {
    const Kovan::TGUID colon{Kovan::estring(text.c_str())};
    Require(Kovan::TGUID(colon.ToString()) == colon);
  }
  catch (const Kovan::EException& e)
  {
    Require(std::strcmp(e.what(), "Wrong GUID Format") == 0);
  }
  return 0;
}
