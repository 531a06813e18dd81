// URLs read as a transfer reads them (the result address, the statistics
// database's), by libcurl's parser, before a transfer starts: any text is read
// or refused with a reason that never quotes it, and what is read names a host
// and a port a transfer could connect to.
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
  const bool read = Kovan::Network::ReadHttpUrl(url, parts, why);
  Require(read || !why.empty());
  if (read)
  {
    Require(!parts.Host.empty() && !parts.Scheme.empty());
    Require(parts.Host.find('[') == std::string::npos);
    // The pin handed to libcurl is "host:port:addresses": a host holding a
    // separator or a line end would make it another entry.
    if (parts.Host.find(':') == std::string::npos)
      Require(parts.Host.find_first_of(",\r\n") == std::string::npos);
  }
  std::string configuredWhy;
  // A configured address that is accepted is one a transfer reads as http or https.
  if (Kovan::Network::CheckConfiguredHttpUrl(url, configuredWhy))
    Require(read && (parts.Scheme == "http" || parts.Scheme == "https"));
  else
    Require(!configuredWhy.empty() && (configuredWhy.size() < 8 || url.size() < 8 || configuredWhy.find(url) == std::string::npos));
  return 0;
}
