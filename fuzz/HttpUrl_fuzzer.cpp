// URLs read before libcurl sees them (the result address, the statistics
// database's): any text is split or refused with a reason, never read past its
// end, and what is split names a host and a port a transfer could connect to.
#include <cstdint>
#include <string>

#include "ServerTools/Headers/HttpUrl.h"
#include "fuzz/FuzzRequire.h"

using Kovan::Fuzzing::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* parData, size_t parSize)
{
  const std::string url(reinterpret_cast<const char*>(parData), parSize);
  Kovan::Network::THttpUrlParts parts;
  std::string why;
  const bool split = Kovan::Network::SplitHttpUrl(url, parts, why);
  Require(split || !why.empty());
  if (split)
  {
    Require(!parts.Host.empty() && parts.Port != 0);
    Require(parts.Scheme == "http" || parts.Scheme == "https");
    for (const char c : parts.Host)
      Require(static_cast<unsigned char>(c) > 0x20 && c != 0x7F);
  }
  std::string configuredWhy;
  // A configured address that is accepted is one a transfer can split.
  if (Kovan::Network::CheckConfiguredHttpUrl(url, configuredWhy))
    Require(split);
  return 0;
}
