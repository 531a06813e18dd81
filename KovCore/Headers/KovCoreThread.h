// The core library's per-thread start-up and clean-up. Every thread that runs core
// code brackets its body with them; the thread classes do it for the threads they
// start, the core start-up and clean-up for the main thread.
#pragma once
#include <cstdint>

namespace Kovan
{
  // Registers the calling thread with the thread-local-storage manager, enables its
  // scratch allocator and runs the thread start-up callback. Throws EException
  // "Too many threads!" when the manager's registry is full; the thread is then not counted.
  void KovCore_StartupThread();
  // Runs the thread clean-up callback, releases the thread's scratch memory and
  // unregisters it, deleting its thread-local objects.
  void KovCore_CleanupThread();

  // Callbacks run on every thread at its core start-up and clean-up; null clears them.
  // Set them before threads start: they are read without a lock.
  void KovCore_SetThreadStartupCallback(void (*parCallback)());
  void KovCore_SetThreadCleanupCallback(void (*parCallback)());

  // Threads on which the core is started at present.
  uint32_t KovCore_GetInitializedThreadCount();
}
