// The parts of an HTTP URL the server needs before libcurl sees it: whether it
// can be used at all (checked once at start-up, so that a result address that
// cannot work is said then, not when a game's result is lost), and the host and
// port a transfer connects to (looked up off the main loop). The reading follows
// libcurl's for what the server sends: a URL without a scheme is taken as http.
#pragma once
#include <cstdint>
#include <string>

namespace Kovan
{
  namespace Network
  {
    struct THttpUrlParts
    {
      std::string Scheme;  // "http" or "https", lower case
      std::string Host;    // without the brackets of an IPv6 literal
      uint16_t Port = 0;   // the URL's, or the scheme's default
    };

    // Splits a URL; false with the reason when no HTTP transfer could use it
    // (empty, a scheme other than http or https, no host, a bad port, spaces).
    // A URL without "://" is read as an http one, as libcurl reads it.
    bool SplitHttpUrl(const std::string& parUrl, THttpUrlParts& outParts, std::string& outWhy);

    // As SplitHttpUrl, but a URL without a scheme is refused too: an address
    // given in the configuration should say which one it means.
    bool CheckConfiguredHttpUrl(const std::string& parUrl, std::string& outWhy);
  }
}
