/*
 * Holds the replaceable process-wide hooks for logging, assertion failure and memory allocation
 * used by the network code, each starting at a default. NetworkLog counts warnings, errors and
 * fatal messages in the global counters, then forwards the text to whichever logging hook is
 * installed.
 */
#include "KovNetworkBase/Headers/NetworkHooks.h"

#include <cstdio>
#include <cstring>

#include "KovCore/Headers/Allocation.h"

namespace Kovan
{
  namespace Network
  {
    namespace
    {
      void* DefaultMalloc_(size_t parSize) { return Kovan::malloc(parSize); }
      void* DefaultRealloc_(void* parBlock, size_t parSize) { return Kovan::realloc(parBlock, parSize); }
      void DefaultFree_(void* parBlock) { Kovan::free(parBlock); }
    }

    TLoggingFn Logging = DefaultLogging;
    TAssertFailureFn AssertFailure = DefaultAssertFailure;
    void* (*Malloc)(size_t) = DefaultMalloc_;
    void* (*Realloc)(void*, size_t) = DefaultRealloc_;
    void (*Free)(void*) = DefaultFree_;

    int32_t globNetworkLogWarn = 0;
    int32_t globNetworkLogError = 0;
    int32_t globNetworkLogFatal = 0;

    void SetLoggingFn(TLoggingFn parFn) { Logging = parFn; }
    void SetAssertFailure(TAssertFailureFn parFn) { AssertFailure = parFn; }
    // Blocks obtained from Malloc or Realloc are released through Free, so the three should be
    // replaced together and before any packet or writer buffer is allocated.
    void SetAllocationFns(void* (*parMalloc)(size_t), void* (*parRealloc)(void*, size_t), void (*parFree)(void*))
    {
      Malloc = parMalloc;
      Realloc = parRealloc;
      Free = parFree;
    }

    void DefaultLogging(LogSeverity::Type, const char* parText)
    {
      if (parText != nullptr)
        std::fputs(parText, stderr);
    }

    // Never returns: the trap ends the process.
    void DefaultAssertFailure(const char* parFile, int parLine, const char* parTest)
    {
      char where[32];
      std::snprintf(where, sizeof(where), ":%d", parLine);
      __builtin_trap();
    }

    void NetworkLog(LogSeverity::Type parSeverity, const char* parText)
    {
      if (parSeverity == LogSeverity::warn)
        ++globNetworkLogWarn;
      else if (parSeverity == LogSeverity::error)
        ++globNetworkLogError;
      else if (parSeverity == LogSeverity::fatal)
        ++globNetworkLogFatal;
      // The hook is called without a null check, so SetLoggingFn must be given a callable
      // function.
      Logging(parSeverity, parText);
    }
  }

  void KovNetworkBase_Startup() {}
  void KovNetworkBase_Cleanup() {}
}
