// Network ids parsed from outside text of a given length: the same answer as
// strtoul over exactly those characters, never a read past them (the input
// buffer ends where the text does).
#include <cerrno>
#include <cstdint>
#include <string>

#include "KovNetworkBase/Headers/KovNetId.h"
#include "fuzz/FuzzRequire.h"
#include "fuzz/FuzzStartup.h"

using Kovan::Fuzzing::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* parData, size_t parSize)
{
  const char* text = reinterpret_cast<const char*>(parData);
  const Kovan::Network::TKovNetId id(text, parSize);

  const std::string copy(text, parSize);
  char* end = nullptr;
  const unsigned long value = std::strtoul(copy.c_str(), &end, 10);
  const bool whole = static_cast<size_t>(end - copy.c_str()) == parSize;
  Require(id.ConvertToU64() == (whole ? value : ~uint64_t(0)));
  if (id.IsValid())
  {
    // The text form reads back as the same id.
    const Kovan::estring printed = id.ConvertToString();
    Require(Kovan::Network::TKovNetId(printed.c_str(), printed.size()) == id);
  }
  return 0;
}
