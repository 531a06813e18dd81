// Hooks of the network library: where its log lines go, what an assertion does,
// and where packets and packet buffers get their blocks. Plain function pointers
// with defaults set at load time; the program may redirect them once at start.
#pragma once
#include <cstddef>
#include <cstdint>

namespace Kovan
{
  namespace Network
  {
    namespace LogSeverity
    {
      enum Type
      {
        info = 0,
        warn = 1,
        error = 2,
        fatal = 3,
      };
    }

    using TLoggingFn = void (*)(LogSeverity::Type parSeverity, const char* parText);
    using TAssertFailureFn = void (*)(const char* parFile, int parLine, const char* parTest);

    extern TLoggingFn Logging;
    extern TAssertFailureFn AssertFailure;
    // Null when the heap is exhausted.
    extern void* (*Malloc)(size_t parSize);
    extern void* (*Realloc)(void* parBlock, size_t parSize);
    extern void (*Free)(void* parBlock);

    // Lines of each severity emitted so far; never reset. Informational lines have no counter.
    extern int32_t globNetworkLogWarn;
    extern int32_t globNetworkLogError;
    extern int32_t globNetworkLogFatal;

    void SetLoggingFn(TLoggingFn parFn);
    void SetAssertFailure(TAssertFailureFn parFn);
    void SetAllocationFns(void* (*parMalloc)(size_t), void* (*parRealloc)(void*, size_t), void (*parFree)(void*));

    // Writes the text unchanged to standard error, without a newline.
    void DefaultLogging(LogSeverity::Type parSeverity, const char* parText);
    // Stops the process in the debugger (a trap); nothing in the server reaches it.
    void DefaultAssertFailure(const char* parFile, int parLine, const char* parTest);

    // Emits one log line the library's way: the severity's counter first, then the hook.
    void NetworkLog(LogSeverity::Type parSeverity, const char* parText);
  }

  // Start-up and clean-up entry points of the network library; nothing to do.
  void KovNetworkBase_Startup();
  void KovNetworkBase_Cleanup();
}
