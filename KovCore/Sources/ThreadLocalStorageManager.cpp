/*
 * Keeps a registry of per-thread object arrays. The manager and its impl live in fixed static
 * buffers, and the impl holds a lock, a map from thread id to a 1-based thread index, and a count
 * of object slots. Each registered thread gets a heap array of TThreadLocalObject pointers plus
 * its index, both stored under pthread keys created once per process. RegisterObject hands out
 * slot numbers shared by all threads, and SetObject grows the calling thread's array to the slot
 * count on demand. UnregisterCurrentThread drops the thread and deletes its objects in reverse
 * slot order, then the array.
 */
#include "KovCore/Headers/ThreadLocalStorageManager.h"

#include <new>
#include <stdexcept>
#include <system_error>

#include "KovCore/Headers/Exception.h"
#include "KovCore/Headers/ThreadIdFuncs.h"

namespace Kovan
{
  pthread_key_t TThreadLocalStorageManager::FKeyForVector;
  pthread_key_t TThreadLocalStorageManager::FKeyForIndex;
  pthread_once_t TThreadLocalStorageManager::FInitStaticsOnce = PTHREAD_ONCE_INIT;

  namespace
  {
    alignas(TThreadLocalStorageManager) unsigned char TThreadLocalStorageManager_Storage[sizeof(TThreadLocalStorageManager)];
    alignas(TThreadLocalStorageManagerImpl) unsigned char gStorageForThreadLocalStorageManagerImpl[sizeof(TThreadLocalStorageManagerImpl)];
    bool gStorageUsed = false;
    int sKeyCreationError_ = 0;

    TThreadLocalStorageManagerImpl& Impl_()
    {
      return *std::launder(reinterpret_cast<TThreadLocalStorageManagerImpl*>(gStorageForThreadLocalStorageManagerImpl));
    }
  }

  // Allocation always returns the single static buffer, and a size larger than that buffer throws
  // bad_alloc.
  void* TThreadLocalStorageManager::operator new(size_t parSize)
  {
    if (parSize > sizeof(TThreadLocalStorageManager_Storage))
      throw std::bad_alloc();
    return TThreadLocalStorageManager_Storage;
  }

  // pthread_once runs this once per process, and the stored error lets every later caller see a
  // failed key creation.
  void TThreadLocalStorageManager::InitKeys()
  {
    // No key destructors: a thread's objects are deleted by its unregistration.
    sKeyCreationError_ = pthread_key_create(&FKeyForVector, nullptr);
    if (sKeyCreationError_ == 0)
      sKeyCreationError_ = pthread_key_create(&FKeyForIndex, nullptr);
  }

  TThreadLocalStorageManager::TThreadLocalStorageManager()
  {
    ::new (static_cast<void*>(gStorageForThreadLocalStorageManagerImpl)) TThreadLocalStorageManagerImpl();
    gStorageUsed = true;
    try
    {
      pthread_once(&FInitStaticsOnce, &InitKeys);
      if (sKeyCreationError_ != 0)
        throw std::system_error(sKeyCreationError_, std::generic_category(), "pthread_key_create");
      // The thread that builds the manager is registered at once.
      RegisterCurrentThreadIFN_ReturnIfDone();
    }
    catch (...)
    {
      // On failure the impl is destroyed and the flag is cleared, so ObjectVector returns null
      // instead of reading keys that may not exist.
      Impl_().~TThreadLocalStorageManagerImpl();
      gStorageUsed = false;
      throw;
    }
  }

  TThreadLocalStorageManager::~TThreadLocalStorageManager()
  {
    Impl_().~TThreadLocalStorageManagerImpl();
    gStorageUsed = false;
  }

  TThreadLocalStorageManagerImpl& TThreadLocalStorageManager::Impl() { return Impl_(); }
  const TThreadLocalStorageManagerImpl& TThreadLocalStorageManager::Impl() const { return Impl_(); }

  bool TThreadLocalStorageManager::RegisterCurrentThreadIFN_ReturnIfDone()
  {
    TThreadLocalStorageManagerImpl& impl = Impl_();
    const uint32_t id = GetCurrentThreadIdFromTls();
    TCriticalSectionScopeLock lock(impl.FCriticalSection, "RegisterCurrentThreadIFN_ReturnIfDone");
    const uint32_t* known = impl.FThreadIdToKovThreadIndex.GetIFP(id);
    // Index 0 is never stored, so a nonzero value means the thread is already registered.
    if (known != nullptr && *known != 0)
      return false;
    // The limit counts threads currently in the map, so each unregistration frees one place.
    if (impl.FThreadIdToKovThreadIndex.size() >= MAX_THREAD_COUNT)
      throw EException(ewstring(L"Too many threads!"));

    // Indexes start at 1, which keeps 0 free to mean unregistered for KovThreadIndex.
    const uint32_t index = static_cast<uint32_t>(impl.FThreadIdToKovThreadIndex.size()) + 1;
    // The array is made first, so a failure leaves the registry as it was.
    TThreadLocalObjectVector* vector = new TThreadLocalObjectVector();
    try
    {
      impl.FThreadIdToKovThreadIndex[id] = index;
    }
    catch (...)
    {
      delete vector;
      throw;
    }
    pthread_setspecific(FKeyForVector, vector);
    pthread_setspecific(FKeyForIndex, reinterpret_cast<void*>(static_cast<uintptr_t>(index)));
    return true;
  }

  void TThreadLocalStorageManager::UnregisterCurrentThread()
  {
    TThreadLocalStorageManagerImpl& impl = Impl_();
    const uint32_t id = GetCurrentThreadIdFromTls();
    TThreadLocalObjectVector* vector;
    {
      TCriticalSectionScopeLock lock(impl.FCriticalSection, "UnregisterCurrentThread");
      // Erase returns false for an unknown thread, so a repeated call does nothing.
      if (!impl.FThreadIdToKovThreadIndex.Erase_ReturnWasInContainer(id))
        return;
      vector = static_cast<TThreadLocalObjectVector*>(pthread_getspecific(FKeyForVector));
      // The keys must not keep pointing at the array freed below.
      pthread_setspecific(FKeyForVector, nullptr);
      pthread_setspecific(FKeyForIndex, nullptr);
    }
    if (vector == nullptr)
      return;
    // Deletion runs after the lock is released, from the last slot down to slot 0. A null slot is
    // a no-op for delete.
    for (size_t i = vector->size(); i-- > 0;)
      delete (*vector)[i];
    delete vector;
  }

  int TThreadLocalStorageManager::RegisterObject()
  {
    TThreadLocalStorageManagerImpl& impl = Impl_();
    TCriticalSectionScopeLock lock(impl.FCriticalSection, "RegisterObject");
    if (impl.FSlotCount >= MAX_THREAD_LOCAL_OBJECT_COUNT)
      throw std::length_error("all thread-local object slots are taken");
    // Slots are numbered 0, 1, 2 and so on, in call order, and are never handed back.
    return static_cast<int>(impl.FSlotCount++);
  }

  void TThreadLocalStorageManager::GrowObjectVector(TThreadLocalObjectVector& parVector, int parUnused)
  {
    (void)parUnused;
    TThreadLocalStorageManagerImpl& impl = Impl_();
    TCriticalSectionScopeLock lock(impl.FCriticalSection, "GrowObjectVector");
    // The array is padded with nulls up to the full slot count, not just up to the requested slot.
    // The slot argument is ignored.
    while (parVector.size() < impl.FSlotCount)
      parVector.push_back(nullptr);
  }

  void TThreadLocalStorageManager::SetObject(int parSlot, TThreadLocalObject* parObject)
  {
    TThreadLocalObjectVector* vector = ObjectVector();
    if (vector == nullptr)
      throw std::logic_error("thread-local object set on a thread that is not registered");
    if (parSlot < 0)
      throw std::out_of_range("thread-local object slot out of range");
    const size_t slot = static_cast<size_t>(parSlot);
    if (slot >= vector->size())
      GrowObjectVector(*vector, parSlot);
    // Growth stops at the number of slots handed out, so a slot past that number still fails here.
    // For example, slot 5 with 3 slots registered throws.
    if (slot >= vector->size())
      throw std::out_of_range("thread-local object slot out of range");
    (*vector)[slot] = parObject;
  }

  uint32_t TThreadLocalStorageManager::KovThreadIndex()
  {
    pthread_once(&FInitStaticsOnce, &InitKeys);
    // 0 is returned both when key creation failed and when the thread is not registered.
    if (sKeyCreationError_ != 0)
      return 0;
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pthread_getspecific(FKeyForIndex)));
  }

  TThreadLocalObjectVector* TThreadLocalStorageManager::ObjectVector()
  {
    // Before the manager exists, or after it is destroyed, the keys may not have been created, so
    // null is returned.
    if (!gStorageUsed)
      return nullptr;
    return static_cast<TThreadLocalObjectVector*>(pthread_getspecific(FKeyForVector));
  }

  uint32_t KovThreadIndex() { return TThreadLocalStorageManager::KovThreadIndex(); }
}
