// HTTP URLs read exactly as a transfer reads them, with libcurl's own URL
// parser: whether a configured address can be used at all (checked once at
// start-up, so that a result address that cannot work is said then, not when
// a game's result is lost), the host and port a transfer connects to, and the
// proxy it takes from the environment, both looked up off the main loop, and
// an address as a log line shows it. Any other reading would disagree with the
// transfer on some form (slashes, %-escapes, international names) and pin a
// name the transfer never asks for.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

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
    // ("http://***@db.example.org:5984/stats/"). An address libcurl cannot read,
    // and one holding an "@" besides the one that ends the user and password
    // libcurl read (any "@" when it read none), shows only a scheme it opens
    // with ("http:(not shown)", or "(not shown)"): anything else in it could be
    // a password, or a piece of one libcurl took for a host, port or path.
    std::string UrlForLog(const std::string& parUrl);

    // Addresses for log lines, read as UrlForLog reads them without loading
    // libcurl into an idle server and without ever making the caller wait: while
    // libcurl is not loaded and the process runs one thread, they are read by a
    // short-lived child, one at a time, each taking every address queued when it
    // starts; the lines are handed over in the order they were asked for, by
    // Pump once the child answers. A child that does not answer in time is
    // killed and its addresses read here.
    class TUrlsForLog
    {
    public:
      using TShow = std::function<void(const std::string& parShown)>;
      struct TOptions
      {
        // Whether libcurl is loaded here, so that an address is read at once;
        // null: IsCurlLoaded. Tests force the child with their own.
        bool (*IsCurlLoaded)() = nullptr;
        // How long a child may take to answer, and to end.
        std::chrono::milliseconds Bound{5000};
        // Run by a child once it has given every answer and closed its end,
        // before it exits; tests stop it there.
        void (*ChildAnswered)() = nullptr;
      };

      TUrlsForLog();
      explicit TUrlsForLog(const TOptions& parOptions);
      // Flushes.
      ~TUrlsForLog();
      TUrlsForLog(const TUrlsForLog&) = delete;
      TUrlsForLog& operator=(const TUrlsForLog&) = delete;

      // Hands parShow the address's log form: at once when nothing waits before
      // it and it can be read here (libcurl loaded, other threads run, no child
      // to be had) or was the last one shown; otherwise from a later Pump.
      void Show(const std::string& parUrl, TShow parShow);
      // Hands over the forms the child has answered, kills a child past its
      // bound, starts the next; never waits.
      void Pump();
      // For the process's end: waits for the running child within its bound and
      // hands over every line still queued, reading here what it must; a child
      // not gone within its bound is killed and reaped, or, when a debugger
      // holds it, left to the debugger a second after the kill.
      void Flush();

      int ReadingChild() const { return FChild; }  // its pid; 0 when none runs
      unsigned ChildrenStarted() const { return FChildrenStarted; }
      size_t Queued() const { return FQueue.size(); }

    private:
      struct TEntry
      {
        std::string Url;
        TShow Show;
        std::string Shown;
        bool Known = false;    // Shown is its form
        bool InBatch = false;  // the running child reads it
      };

      enum class TChildState
      {
        Reading,
        Done,    // every answer given, or its end closed
        Failed,  // bytes that are no answer
      };

      bool CanBeShown_(const TEntry& parEntry) const;
      void Deliver_();
      void StartChild_();
      TChildState ReadAnswers_();
      void EndChild_(bool parKill);
      void ReadHere_();
      void Reap_();

      TOptions FOptions;
      std::deque<TEntry> FQueue;
      // The last address handed over, so that a repeat needs no reading.
      bool FHasLast = false;
      std::string FLastUrl;
      std::string FLastShown;
      int FChild = 0;
      int FChannel = -1;  // read end of the running child's answers, non-blocking
      std::chrono::steady_clock::time_point FChildStarted;
      std::string FAnswers;  // bytes read and not yet parsed
      unsigned FChildrenStarted = 0;
      struct TEndedChild
      {
        int Pid;
        std::chrono::steady_clock::time_point Started;
      };
      std::vector<TEndedChild> FEnded;  // children ended, not yet reaped
    };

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
