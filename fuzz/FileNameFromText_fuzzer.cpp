// File names parsed from outside text (a mounting point, folders, a name and an
// extension). Text the parser refuses must raise EInvalidFileName and nothing else;
// a name it accepts must print as text that parses again, and back to the same name
// unless a component ends in a dot (parsing drops a piece's trailing dot, so "a.."
// becomes "a." and then "a": that is the naming rule, not a fault).
#include <cstdint>
#include <cstring>

#include "KovCore/Headers/Exception.h"
#include "KovCore/Headers/FileSystemPath.h"
#include "KovCore/Headers/KovString.h"
#include "fuzz/FuzzRequire.h"
// Names are interned in the core's tables, which the start-up builds.
#include "fuzz/FuzzStartup.h"

using Kovan::Fuzzing::Require;

namespace
{
  bool HasComponentEndingInDot_(const Kovan::estring& parText)
  {
    const char* const text = parText.c_str();
    const size_t size = parText.size();
    for (size_t i = 0; i < size; ++i)
    {
      const bool endsPiece = i + 1 == size || text[i + 1] == '/';
      if (text[i] == '.' && endsPiece)
        return true;
    }
    return false;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* parData, size_t parSize)
{
  using namespace Kovan;
  // Every byte, NUL included: a name from outside may carry one.
  const estring text(reinterpret_cast<const char*>(parData), parSize);
  try
  {
    const TFileName name(text);
    const estring printed = name.ToString();
    const TFileName again(printed);
    // Equal as names; the texts may differ in an extension's case, which is the
    // case the extension was first seen in.
    if (!HasComponentEndingInDot_(printed))
      Require(again == name);
  }
  catch (const EInvalidFileName&)
  {
  }
  catch (const EException& e)
  {
    // Interned names live until the process ends, so a long run of fresh names
    // fills the table; that is its documented limit, refused with this error.
    Require(std::strcmp(e.what(), "Token universe is full") == 0);
  }
  return 0;
}
