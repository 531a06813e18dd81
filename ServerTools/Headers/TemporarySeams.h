// TEMPORARY: stand-ins for two pieces that other branches are landing (the
// network library's logging hook and the library's double-ended queue). Removed
// on rebase, when every use switches to the real facility.
#pragma once
#include <cstdint>
#include <cstdio>
#include <deque>

namespace Kovan
{
  namespace Network
  {
    namespace TemporarySeams
    {
      // Warnings go here until the logging hook exists: counted, then handed to
      // the capture function (tests) or written to standard error.
      inline int32_t gWarnCount = 0;
      inline void (*gCapture)(const char*) = nullptr;
      inline void LogWarn(const char* parText)
      {
        ++gWarnCount;
        if (gCapture != nullptr)
          gCapture(parText);
        else
          std::fprintf(stderr, "%s\n", parText);
      }

      template <class T>
      using edeque = std::deque<T>;
    }
  }
}
