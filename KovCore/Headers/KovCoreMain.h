// Core library start-up. The core's process-wide globals are prepared by one
// static initialiser that runs before every other dynamic initialiser of the program;
// every thread that runs core code brackets its body with the per-thread start-up
// and clean-up below.
#pragma once
#include <cstdint>

namespace Kovan
{
  // Registers the calling thread with the core and runs the thread start-up callback.
  void KovCore_StartupThread();
  // Runs the thread clean-up callback and releases the thread's core state.
  void KovCore_CleanupThread();

  // Callbacks run on every thread at its core start-up and clean-up; null clears them.
  // Set them before threads start: they are read without a lock.
  void KovCore_SetThreadStartupCallback(void (*parCallback)());
  void KovCore_SetThreadCleanupCallback(void (*parCallback)());

  // Threads on which the core is started at present.
  uint32_t KovCore_GetInitializedThreadCount();
}
