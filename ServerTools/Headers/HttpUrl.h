// HTTP URLs read exactly as a transfer reads them, with libcurl's own URL
// parser: whether a configured address can be used at all (checked once at
// start-up, so that a result address that cannot work is said then, not when
// a game's result is lost), the host and port a transfer connects to, and the
// proxy it takes from the environment, both looked up off the main loop. Any
// other reading would disagree with the transfer on some form (slashes,
// %-escapes, international names) and pin a name the transfer never asks for.
#pragma once
#include <cstdint>
#include <string>

namespace Kovan
{
  namespace Network
  {
    struct THttpUrlParts
    {
      std::string Scheme;  // lower case; libcurl's guess when the URL names none
      // The name the transfer looks up: %-escapes decoded, an international name
      // in its ASCII form, an IPv6 literal without its brackets.
      std::string Host;
      uint16_t Port = 0;  // the URL's, or the scheme's default
    };

    // False when libcurl would refuse the URL, with libcurl's reason; a reason
    // never quotes the URL, which may hold credentials.
    bool ReadHttpUrl(const std::string& parUrl, THttpUrlParts& outParts, std::string& outWhy);

    // As ReadHttpUrl, and the scheme must be http or https, the only ones a
    // transfer allows.
    bool CheckConfiguredHttpUrl(const std::string& parUrl, std::string& outWhy);

    // As CheckConfiguredHttpUrl, but run in a short-lived child process, so that
    // a check at start-up does not leave libcurl (and the libraries it brings,
    // most of what an idle server would hold) loaded in this one; libcurl is
    // loaded by the first transfer instead. In this process when other threads
    // run (a child would inherit their locks) or no child can be had.
    bool CheckConfiguredHttpUrlApart(const std::string& parUrl, std::string& outWhy);

    // An address as a log line shows it, read as a transfer reads it: scheme,
    // host (without an IPv6 zone), port and path, with "***@" for a user,
    // password or options, and no query or fragment
    // ("http://***@db.example.org:5984/stats/"). An address libcurl cannot read
    // shows only a scheme it opens with ("http:(not shown)", or "(not shown)"),
    // as anything else in it could be a password; one read with no user whose
    // path, query or fragment holds an "@" shows no port nor anything after
    // the host ("http://rep/(not shown)"), as they could be one too.
    std::string UrlForLog(const std::string& parUrl);
    // As UrlForLog, read in a short-lived child as CheckConfiguredHttpUrlApart is.
    std::string UrlForLogApart(const std::string& parUrl);

    // The proxy a transfer takes from the environment, by libcurl's rules:
    // "<scheme>_proxy" (http_proxy only in lower case), then all_proxy or
    // ALL_PROXY, none for a host no_proxy (or NO_PROXY) lists; an empty
    // variable counts as unset, so the next one is read.
    struct THttpProxy
    {
      std::string Text;  // as the environment gives it; empty: no proxy
      // The name (or literal address) the transfer looks up for it; empty when
      // libcurl cannot use the proxy: the transfer then fails without a lookup.
      std::string Host;
      uint16_t Port = 0;
      // The proxy itself looks the URL's host up (http, https, socks4a, socks5h).
      bool ResolvesTarget = false;
    };
    THttpProxy ProxyFromEnvironment(const THttpUrlParts& parParts);

    // libcurl's no_proxy matching: "*", host names and their subdomains, IPv4
    // addresses with an optional prefix length. An IPv6 address is matched by
    // its text, as a name, as libcurl does (no prefix length, no other
    // spelling of the same address).
    bool IsExcludedFromProxy(const std::string& parHost, const char* parNoProxy);
  }
}
