#include "ServerTools/Headers/HttpUrl.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace Kovan
{
  namespace Network
  {
    namespace
    {
      std::string Lower_(std::string parText)
      {
        for (char& c : parText)
          c = char(std::tolower(static_cast<unsigned char>(c)));
        return parText;
      }

      // Where the "://" after a scheme name stands, or npos: a "://" further on
      // (in a path or a query) is no scheme's, and the URL has none.
      size_t SchemeEnd_(const std::string& parUrl)
      {
        const size_t separator = parUrl.find("://");
        if (separator == std::string::npos)
          return separator;
        for (size_t i = 0; i < separator; ++i)
        {
          const unsigned char c = static_cast<unsigned char>(parUrl[i]);
          const bool allowed = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
          if (!allowed)
            return std::string::npos;
        }
        return separator;
      }

      bool HasScheme_(const std::string& parUrl) { return SchemeEnd_(parUrl) != std::string::npos; }
    }

    bool SplitHttpUrl(const std::string& parUrl, THttpUrlParts& outParts, std::string& outWhy)
    {
      if (parUrl.empty())
      {
        outWhy = "it is empty";
        return false;
      }
      for (const char c : parUrl)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
        {
          outWhy = "it holds a space or a control character";
          return false;
        }
      size_t at = 0;
      std::string scheme = "http";
      // A bare "://" has an empty scheme, said as such.
      const size_t separator = parUrl.compare(0, 3, "://") == 0 ? 0 : SchemeEnd_(parUrl);
      if (separator != std::string::npos)
      {
        scheme = Lower_(parUrl.substr(0, separator));
        if (scheme != "http" && scheme != "https")
        {
          outWhy = scheme.empty() ? "it has no scheme before \"://\"" : "its scheme \"" + scheme + "\" is neither http nor https";
          return false;
        }
        at = separator + 3;
      }
      const size_t authorityEnd = std::min(parUrl.size(), parUrl.find_first_of("/?#", at));
      std::string authority = parUrl.substr(at, authorityEnd - at);
      const size_t credentials = authority.rfind('@');
      if (credentials != std::string::npos)
        authority.erase(0, credentials + 1);
      std::string host;
      std::string port;
      if (!authority.empty() && authority[0] == '[')
      {
        const size_t close = authority.find(']');
        if (close == std::string::npos)
        {
          outWhy = "its IPv6 address has no closing bracket";
          return false;
        }
        host = authority.substr(1, close - 1);
        const std::string rest = authority.substr(close + 1);
        if (!rest.empty() && rest[0] != ':')
        {
          outWhy = "its host is followed by \"" + rest + "\"";
          return false;
        }
        port = rest.empty() ? std::string() : rest.substr(1);
      }
      else
      {
        const size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        port = colon == std::string::npos ? std::string() : authority.substr(colon + 1);
      }
      if (host.empty())
      {
        outWhy = "it has no host";
        return false;
      }
      unsigned long number = scheme == "https" ? 443 : 80;
      if (!port.empty())
      {
        number = 0;
        for (const char c : port)
        {
          if (c < '0' || c > '9' || number > 65535)
          {
            number = 0;
            break;
          }
          number = number * 10 + unsigned(c - '0');
        }
        if (number == 0 || number > 65535)
        {
          outWhy = "its port \"" + port + "\" is not a number from 1 to 65535";
          return false;
        }
      }
      outParts.Scheme = scheme;
      outParts.Host = host;
      outParts.Port = uint16_t(number);
      return true;
    }

    bool CheckConfiguredHttpUrl(const std::string& parUrl, std::string& outWhy)
    {
      if (!parUrl.empty() && !HasScheme_(parUrl))
      {
        outWhy = "it is not a URL (no \"http://\" or \"https://\")";
        return false;
      }
      THttpUrlParts parts;
      return SplitHttpUrl(parUrl, parts, outWhy);
    }
  }
}
