// Core library start-up. The core's process-wide globals are prepared by one
// static initialiser that runs before every other dynamic initialiser of the program;
// every thread that runs core code brackets its body with the per-thread start-up
// and clean-up below.
#pragma once
#include <cstdint>
#include "KovCore/Headers/KovCoreThread.h"

namespace Kovan
{
  // The order of the core's static initialisation. C++ leaves the order of initialisers
  // across files open; each file that prepares core globals before main gives its
  // initialiser one of these priorities, so the linker runs them in this order and all
  // of them ahead of every default-priority initialiser of the program. Globals that
  // can be constant-initialised (constinit) need no step: they hold their value from load.
  enum TKovCoreStaticInitPriority : int
  {
    // Memory domain, empty string slices, raw-pool listing locks. 101 is the first
    // priority open to programs (GCC keeps 0 to 100).
    KOVCORE_INIT_PRIORITY_EARLY_TABLES = 101,
    // The core main unit: fill pattern, clock constants, the shared lock tables of
    // counted objects, token character tables, assertion tables.
    KOVCORE_INIT_PRIORITY_CORE_MAIN = 102,
    KOVCORE_INIT_PRIORITY_ALLOCATION = 103,
    KOVCORE_INIT_PRIORITY_CALLSTACK_SYMBOLS = 104,
    // The shut-down critical sections.
    KOVCORE_INIT_PRIORITY_CRITICAL_SECTIONS = 105,
    KOVCORE_INIT_PRIORITY_CORE_MAIN_LATE = 106,
  };

  // True between a completed KovCore_StartupLight and the end of KovCore_CleanupLight.
  extern bool sKovCoreInitialized;

  // Starts the core library once, on the calling thread, which becomes the main
  // thread: the heaps, the singleton manager, the weak-container map, the string
  // pools, the token tables, the path table, the extension dictionary, the constant
  // strings, the dialog cache, the scratch allocator and the thread-local-storage
  // manager, then the main thread's own start-up. A step that throws leaves the
  // earlier ones done and the core not initialised.
  void KovCore_StartupLight();
  // Stops it once, after every other thread has left and every object using the
  // core's heaps, tables or tokens is gone: the main thread's part first, then the
  // global steps in reverse order.
  void KovCore_CleanupLight();

  // Diagnostics: called with each step's name just after the step of
  // KovCore_StartupLight or KovCore_CleanupLight ran. Null (the default) calls nothing.
  using TKovCoreStepObserver = void (*)(const char* parStep);
  void KovCore_SetStepObserver(TKovCoreStepObserver parObserver);
}
