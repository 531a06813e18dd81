// URLs read as a transfer reads them (the result address, the statistics
// database's), by libcurl's parser, before a transfer starts: any text is read
// or refused with a reason that never quotes it, and what is read names a host
// and a port a transfer could connect to.
#include <algorithm>
#include <cctype>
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
      std::set<std::string> texts = {"it is empty",
                                     "its international host name has no ASCII form here",
                                     "it has no host",
                                     "its scheme is neither http nor https",
                                     "its port is 0",
                                     "its host name is longer than 253 characters",
                                     "out of memory",
                                     "libcurl could not be loaded"};
      if (const Kovan::Network::TCurlApi* curl = Kovan::Network::CurlIFP())
        for (int code = 0; code <= CURLUE_LAST; ++code)
          texts.insert(curl->url_strerror(CURLUcode(code)));
      return texts;
    }();
    return reasons;
  }

  // A URL's part as libcurl reads it, empty when it has none.
  std::string Part(const Kovan::Network::TCurlApi& parCurl, const std::string& parUrl, CURLUPart parPart)
  {
    std::string text;
    CURLU* url = parCurl.url();
    char* part = nullptr;
    if (url != nullptr && parCurl.url_set(url, CURLUPART_URL, parUrl.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        parCurl.url_get(url, parPart, &part, 0) == CURLUE_OK && part != nullptr)
      text = part;
    if (part != nullptr)
      parCurl.free(part);
    if (url != nullptr)
      parCurl.url_cleanup(url);
    return text;
  }

  // The log form shows what libcurl reads of the address but its user,
  // password and options: read again without "***@", it has none of them, a
  // host where it had one, and the same port and path. What libcurl cannot
  // read, and what holds an "@" besides the one that ends a user and password
  // libcurl read, shows at most a scheme it opens with.
  void CheckLogForm(const std::string& parUrl)
  {
    const std::string shown = Kovan::Network::UrlForLog(parUrl);
    const Kovan::Network::TCurlApi* curl = Kovan::Network::CurlIFP();
    if (curl == nullptr)
      return;
    const bool readable = !Part(*curl, parUrl, CURLUPART_SCHEME).empty();
    const bool credentials = !Part(*curl, parUrl, CURLUPART_USER).empty() || !Part(*curl, parUrl, CURLUPART_PASSWORD).empty() ||
                             !Part(*curl, parUrl, CURLUPART_OPTIONS).empty();
    const size_t ats = size_t(std::count(parUrl.begin(), parUrl.end(), '@'));
    if (!readable || ats > (credentials ? 1u : 0u))
    {
      const std::string notShown = "(not shown)";
      if (shown == notShown)
        return;
      const std::string schemeNotShown = ":" + notShown;
      Require(shown.size() > schemeNotShown.size() && shown.size() <= 40 + schemeNotShown.size());
      Require(shown.compare(shown.size() - schemeNotShown.size(), schemeNotShown.size(), schemeNotShown) == 0);
      const size_t schemeLength = shown.size() - schemeNotShown.size();
      Require(parUrl.size() > schemeLength + 1 && parUrl.compare(schemeLength, 2, ":/") == 0);
      for (size_t i = 0; i < schemeLength; ++i)
        Require(std::tolower(static_cast<unsigned char>(parUrl[i])) == shown[i] && shown[i] != '@' && shown[i] != ':');
      return;
    }
    const size_t authority = shown.find("://");
    Require(authority != std::string::npos);
    std::string again = shown;
    if (again.compare(authority + 3, 4, "***@") == 0)
      again.erase(authority + 3, 4);
    Require(again.find('@') == std::string::npos);
    for (const CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS})
      Require(Part(*curl, again, part).empty());
    for (const CURLUPart part : {CURLUPART_PORT, CURLUPART_PATH})
      Require(Part(*curl, again, part) == Part(*curl, parUrl, part));
    // A host is shown as libcurl holds it, decoded: read again it may be
    // normalised further ("%32" is host "2", read again "0.0.0.2").
    Require(Part(*curl, again, CURLUPART_HOST).empty() == Part(*curl, parUrl, CURLUPART_HOST).empty());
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
  CheckLogForm(url);
  return 0;
}
