/*
 * Hands out process-wide thread ids from an atomic counter and caches each thread's id under a
 * pthread key. A thread that was not started through CreatePThread therefore gets an id lazily, on
 * its first query. The two KovCore_ functions record or clear which id belongs to the main thread.
 */
#include "KovCore/Headers/ThreadIdFuncs.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <system_error>

namespace Kovan
{
  constinit std::atomic<uint32_t> globalThreadId{0};
  constinit uint32_t SMainThreadId = NO_MAIN_THREAD_ID;

  pthread_key_t GetThreadKeyForThreadId()
  {
    // No destructor: an id is a plain number stored in the pointer.
    static const pthread_key_t ThreadKeyForThreadId = []
    {
      pthread_key_t key;
      const int error = pthread_key_create(&key, nullptr);
      if (error != 0)
        throw std::system_error(error, std::generic_category(), "pthread_key_create");
      return key;
    }();
    return ThreadKeyForThreadId;
  }

  uint32_t DrawNewThreadId()
  {
    for (;;)
    {
      uint32_t current = globalThreadId.load(std::memory_order_relaxed);
      // The first id handed out is 1, so 0 can mean "none" in TLS until the 32-bit counter wraps.
      if (globalThreadId.compare_exchange_strong(current, current + 1, std::memory_order_relaxed))
        return current + 1;
      // Another thread won the swap: back off for 1 ms and read again.
      timespec pause{0, 1000000L};
      while (nanosleep(&pause, &pause) != 0 && errno == EINTR)
      {
      }
    }
  }

  void SetCurrentThreadIdInTls(uint32_t parThreadId)
  {
    pthread_setspecific(GetThreadKeyForThreadId(), reinterpret_cast<void*>(static_cast<uintptr_t>(parThreadId)));
  }

  uint32_t GetCurrentThreadIdFromTls()
  {
    const pthread_key_t key = GetThreadKeyForThreadId();
    // A thread with no stored value gets a null pointer back, which reads as 0 here.
    const uint32_t cached = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pthread_getspecific(key)));
    if (cached != 0)
      return cached;
    const uint32_t id = DrawNewThreadId();
    pthread_setspecific(key, reinterpret_cast<void*>(static_cast<uintptr_t>(id)));
    return id;
  }

  void KovCore_SetCurrentThreadAsMainThreadId() { SMainThreadId = GetCurrentThreadIdFromTls(); }
  void KovCore_ResetMainThreadId() { SMainThreadId = NO_MAIN_THREAD_ID; }
}
