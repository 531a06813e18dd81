// Per-thread object storage for threads that run core code. Each registered
// thread (at most MAX_THREAD_COUNT at a time) gets an index and an array of up to
// MAX_THREAD_LOCAL_OBJECT_COUNT object slots; a slot index, handed out once by
// RegisterObject, names one kind of object in every thread's array. A thread's
// objects are deleted, last slot first, when it unregisters.
#pragma once
#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include "KovCore/Headers/CriticalSection.h"
#include "KovCore/Headers/FixedSizeArray.h"
#include "KovCore/Headers/PerformanceContainers.h"
#include "KovCore/Headers/Singleton.h"

namespace Kovan
{
  inline constexpr uint32_t MAX_THREAD_COUNT = 128;
  inline constexpr size_t MAX_THREAD_LOCAL_OBJECT_COUNT = 256;

  // Base of the objects kept per thread; deleted through the virtual destructor.
  class TThreadLocalObject
  {
  public:
    virtual ~TThreadLocalObject() = default;
  };

  using TThreadLocalObjectVector = TMaxSizedArray<TThreadLocalObject*, MAX_THREAD_LOCAL_OBJECT_COUNT>;

  struct TThreadLocalStorageManagerImpl
  {
    TThreadLocalStorageManagerImpl() : FCriticalSection(4000), FSlotCount(0) {}

    // Guards the map and FSlotCount.
    CSHandle::TCriticalSection FCriticalSection;
    TFastHashMap<uint32_t, uint32_t> FThreadIdToKovThreadIndex;
    size_t FSlotCount;
  };

  // One manager per process, in static storage, made by the core start-up with new.
  class TThreadLocalStorageManager : public Meta::TSingleton<TThreadLocalStorageManager>
  {
  public:
    // Registers the constructing thread. Throws when the registry is full.
    TThreadLocalStorageManager();
    // Frees the registry; the arrays of threads still registered are not freed.
    ~TThreadLocalStorageManager() override;

    static void* operator new(size_t parSize);
    static void operator delete(void*) noexcept {}

    // True when the calling thread was registered now, false when it already was.
    // Throws EException "Too many threads!" when MAX_THREAD_COUNT threads are registered.
    bool RegisterCurrentThreadIFN_ReturnIfDone();
    bool RegisterCurrentThread() { return RegisterCurrentThreadIFN_ReturnIfDone(); }
    // Deletes the calling thread's objects, last slot first, and forgets the thread;
    // does nothing for a thread that is not registered.
    void UnregisterCurrentThread();

    // A new slot index. Throws std::length_error once all
    // MAX_THREAD_LOCAL_OBJECT_COUNT slots are handed out.
    int RegisterObject();
    // Stores the object in the calling thread's slot, growing its array with nulls
    // first when needed. Throws std::out_of_range for a slot never handed out and
    // std::logic_error when the calling thread is not registered.
    void SetObject(int parSlot, TThreadLocalObject* parObject);
    // Extends the array with nulls to the number of slots handed out.
    void GrowObjectVector(TThreadLocalObjectVector& parVector, int parUnused);

    // The calling thread's index, 0 when it is not registered.
    static uint32_t KovThreadIndex();
    // The calling thread's object array, null when it is not registered.
    static TThreadLocalObjectVector* ObjectVector();

    TThreadLocalStorageManagerImpl& Impl();
    const TThreadLocalStorageManagerImpl& Impl() const;

  private:
    static void InitKeys();

    static pthread_key_t FKeyForVector;
    static pthread_key_t FKeyForIndex;
    static pthread_once_t FInitStaticsOnce;
  };

  uint32_t KovThreadIndex();
}
