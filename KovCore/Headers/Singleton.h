// Process-wide single instances. Every Meta::TSingleton links itself into one list
// kept by the singleton manager, newest first, so that the core clean-up destroys
// what was built on demand and forgets what its owners failed to delete.
// AutoCreate_ singletons are built by their first Instance() call; the others are
// made with new and deleted by their owner, between the manager's start-up and clean-up.
#pragma once
#include <new>
#include "KovCore/Headers/CriticalSection.h"

namespace Kovan::Meta
{
  class TSingletonManager;
  // Null outside SingletonManager_Startup and SingletonManager_Cleanup.
  extern TSingletonManager* sSingletonManager;

  class TSingletonBase
  {
  public:
    virtual ~TSingletonBase() = default;

    bool FWasAutoCreated = false;
    TSingletonBase* FPrev = nullptr; // towards the head (newer)
    TSingletonBase* FNext = nullptr; // towards the tail (older)

  protected:
    TSingletonBase() = default;
    TSingletonBase(const TSingletonBase&) = delete;
    TSingletonBase& operator=(const TSingletonBase&) = delete;
  };

  class TSingletonManager
  {
  public:
    TSingletonManager() : FCriticalSection(4000), FPInstances(nullptr) {}
    // Destroys the auto-created instances still listed and unlinks the others, newest first.
    ~TSingletonManager();
    TSingletonManager(const TSingletonManager&) = delete;
    TSingletonManager& operator=(const TSingletonManager&) = delete;

    // Links the instance at the head of the list.
    void RegisterInstance(TSingletonBase* parInstance);
    // Unlinks the instance; one that is not linked leaves the list unchanged.
    void OnDeleteInstance(TSingletonBase* parInstance);

    // The newest instance; walk on through FNext. Read it under CriticalSection().
    TSingletonBase* Head() const { return FPInstances; }
    CSHandle::TCriticalSection& CriticalSection() { return FCriticalSection; }

  private:
    void Unlink_(TSingletonBase* parInstance);

    CSHandle::TCriticalSection FCriticalSection;
    TSingletonBase* FPInstances;
  };

  // Creates the manager in the long-lasting heap; the core start-up calls it after the heaps exist.
  void SingletonManager_Startup();
  // Empties the list as ~TSingletonManager says, then frees the manager.
  void SingletonManager_Cleanup();

  // Links an instance into the manager's list; without a manager it stays unlisted.
  void RegisterSingletonInstance_(TSingletonBase* parInstance);
  void UnregisterSingletonInstance_(TSingletonBase* parInstance);

  template <class T, bool AutoCreate_ = false>
  class TSingleton : public TSingletonBase
  {
  public:
    // Without AutoCreate_, the instance made by its owner, or null.
    static T* Instance()
    {
      if constexpr (AutoCreate_)
      {
        // Thread-safe one-time construction in storage of its own. Once destroyed,
        // the instance is not built again.
        static T* const sBuilt = BuildInStaticStorage_();
        (void)sBuilt;
      }
      return FInstance;
    }
    static T* InstanceIFP() { return FInstance; }
    static bool HasInstance() { return FInstance != nullptr; }
    // Deletes the instance when there is one; an auto-created instance is only
    // destroyed, its storage being static.
    static void Destroy()
    {
      T* instance = FInstance;
      if (instance == nullptr)
        return;
      if (instance->FWasAutoCreated)
        instance->~T();
      else
        delete instance;
      FInstance = nullptr;
    }

  protected:
    // T is not built yet (or no more) while these run: the pointer conversion is a
    // fixed offset, but the sanitizer's dynamic-type check would flag it.
    __attribute__((no_sanitize("vptr"))) TSingleton()
    {
      FInstance = static_cast<T*>(this);
      RegisterSingletonInstance_(this);
    }
    // Also runs when T's constructor throws, so a failed instance is never left listed.
    __attribute__((no_sanitize("vptr"))) ~TSingleton() override
    {
      UnregisterSingletonInstance_(this);
      if (FInstance == static_cast<T*>(this))
        FInstance = nullptr;
    }

  private:
    static T* BuildInStaticStorage_()
    {
      alignas(T) static unsigned char sStorage[sizeof(T)];
      T* instance = ::new (static_cast<void*>(sStorage)) T();
      instance->FWasAutoCreated = true;
      return instance;
    }

    static inline T* FInstance = nullptr;
  };
}
