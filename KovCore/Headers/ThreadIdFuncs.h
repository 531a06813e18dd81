// Core thread ids: a small number per thread, from 1, never 0 and never reused,
// drawn once from a process-wide counter and cached in a thread-specific key. The
// library compares and hashes these ids instead of system thread handles.
#pragma once
#include <atomic>
#include <cstdint>
#include <pthread.h>

namespace Kovan
{
  // The last id handed out; 0 before the first thread asked.
  extern std::atomic<uint32_t> globalThreadId;

  // The value of SMainThreadId while no core start-up ran.
  inline constexpr uint32_t NO_MAIN_THREAD_ID = 0xABADCAFEu;
  // The main thread's id, written by the core start-up and clean-up only.
  extern uint32_t SMainThreadId;

  // The key under which each thread keeps its id; created on first use, never deleted.
  pthread_key_t GetThreadKeyForThreadId();
  // Draws the next id from globalThreadId. Thread creation draws the new thread's id
  // with it and stores it with SetCurrentThreadIdInTls before the thread's routine runs.
  uint32_t DrawNewThreadId();
  void SetCurrentThreadIdInTls(uint32_t parThreadId);

  // The calling thread's id, drawn on its first call.
  uint32_t GetCurrentThreadIdFromTls();

  void KovCore_SetCurrentThreadAsMainThreadId();
  void KovCore_ResetMainThreadId();
}
