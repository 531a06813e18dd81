// Counting what the server log says of a kind of line that is written at most
// once a second (ServerTools::TLogLimiter): a written line stands for itself
// and the " (N more like it left out)" it ends with, a line of a count alone
// ("<kind>: N more left out") for its N.
#pragma once
#include <cstdlib>
#include <string>

namespace Kovan::Testing
{
  // The events one log line stands for: parEventText is what a line of the kind
  // contains, parKind what a line of its count alone begins with.
  inline size_t LoggedEventsInLine(const std::string& parLine, const std::string& parEventText, const std::string& parKind)
  {
    static const std::string LEFT_OUT = " more left out", LIKE_IT = " more like it left out)";
    auto endsWith = [&parLine](const std::string& parEnd) {
      return parLine.size() >= parEnd.size() && parLine.compare(parLine.size() - parEnd.size(), parEnd.size(), parEnd) == 0;
    };
    // The number just before the given ending.
    auto countBefore = [&parLine](size_t parEnd) {
      size_t begin = parEnd;
      while (begin > 0 && parLine[begin - 1] >= '0' && parLine[begin - 1] <= '9')
        --begin;
      return size_t(std::strtoull(parLine.substr(begin, parEnd - begin).c_str(), nullptr, 10));
    };
    if (parLine.find(parEventText) != std::string::npos)
      return 1 + (endsWith(LIKE_IT) ? countBefore(parLine.size() - LIKE_IT.size()) : 0);
    if (parLine.rfind(parKind, 0) == 0 && endsWith(LEFT_OUT))
      return countBefore(parLine.size() - LEFT_OUT.size());
    return 0;
  }

  // The events the whole log text stands for.
  inline size_t LoggedEvents(const std::string& parLog, const std::string& parEventText, const std::string& parKind)
  {
    size_t events = 0;
    for (size_t at = 0; at < parLog.size();)
    {
      size_t end = parLog.find('\n', at);
      if (end == std::string::npos)
        end = parLog.size();
      events += LoggedEventsInLine(parLog.substr(at, end - at), parEventText, parKind);
      at = end + 1;
    }
    return events;
  }
}
