// Core library start-up. The core's process-wide globals are prepared by one
// static initialiser that runs before every other dynamic initialiser of the program;
// every thread that runs core code brackets its body with the per-thread start-up
// and clean-up below.
#pragma once
#include <cstdint>
#include "KovCore/Headers/KovCoreStaticInitPriority.h"
#include "KovCore/Headers/KovCoreThread.h"

namespace Kovan
{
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

  // The full pair, for programs that also want the process-wide run flags, game
  // time, loading manager, crash-report context and the four launch-context
  // records: the light start-up, then those eight singletons (the argument is not
  // used); and their deletion, then the light clean-up. A program uses either the
  // full pair or the light pair. A singleton whose constructor throws leaves the
  // ones made before it and the core not initialised.
  void KovCore_Startup(bool parUnused = false);
  // Deletes whichever of the eight exist.
  void KovCore_Cleanup();
  // Nothing to flush on this platform.
  void _FlushStreamWatchDog();

  // Diagnostics: called with each step's name just after the step of
  // KovCore_StartupLight or KovCore_CleanupLight ran. Null (the default) calls nothing.
  using TKovCoreStepObserver = void (*)(const char* parStep);
  void KovCore_SetStepObserver(TKovCoreStepObserver parObserver);
}
