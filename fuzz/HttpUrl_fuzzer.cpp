// URLs read as a transfer reads them (the result address, the statistics
// database's), by libcurl's parser, before a transfer starts: any text is read
// or refused with a reason that never quotes it, and what is read names a host
// and a port a transfer could connect to.
#include <cstdint>
#include <set>
#include <string>

#include "ServerTools/Headers/CurlLibrary.h"
#include "ServerTools/Headers/HttpUrl.h"
#include "fuzz/FuzzRequire.h"

using Kovan::Fuzzing::Require;

namespace
{
  // Every reason a refusal may give: fixed texts, none made from the URL.
  const std::set<std::string>& Reasons()
  {
    static const std::set<std::string> reasons = [] {
      std::set<std::string> texts = {"it is empty", "its international host name has no ASCII form here", "it has no host",
                                     "its scheme is neither http nor https", "out of memory", "libcurl could not be loaded"};
      if (const Kovan::Network::TCurlApi* curl = Kovan::Network::CurlIFP())
        for (int code = 0; code <= CURLUE_LAST; ++code)
          texts.insert(curl->url_strerror(CURLUcode(code)));
      return texts;
    }();
    return reasons;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* parData, size_t parSize)
{
  const std::string url(reinterpret_cast<const char*>(parData), parSize);
  Kovan::Network::THttpUrlParts parts;
  std::string why;
  const bool read = Kovan::Network::ReadHttpUrl(url, parts, why);
  Require(read || Reasons().count(why) == 1);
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
    Require(Reasons().count(configuredWhy) == 1);
  return 0;
}
