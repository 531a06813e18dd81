/*
 * Tracks singleton instances in an intrusive doubly linked list held by one manager, which lives
 * in long-lasting memory. Startup must run before instances register. Before startup or after
 * cleanup, registration and unregistration do nothing. Cleanup destroys the manager, whose
 * destructor empties the list head first. It runs the destructors of auto-created instances and
 * only unlinks the others.
 */
#include "KovCore/Headers/Singleton.h"

#include "KovBase/MemoryDomain.h"
#include "KovCore/Headers/SpecificHeapAllocators.h"

namespace Kovan::Meta
{
  constinit TSingletonManager* sSingletonManager = nullptr;

  // The caller holds the critical section. An instance that has no previous node and is not the
  // head is not linked, so unregistering twice is harmless.
  void TSingletonManager::Unlink_(TSingletonBase* parInstance)
  {
    if (parInstance->FPrev == nullptr && FPInstances != parInstance)
      return; // not linked
    if (parInstance->FPrev != nullptr)
      parInstance->FPrev->FNext = parInstance->FNext;
    else
      FPInstances = parInstance->FNext;
    if (parInstance->FNext != nullptr)
      parInstance->FNext->FPrev = parInstance->FPrev;
    parInstance->FPrev = nullptr;
    parInstance->FNext = nullptr;
  }

  // New instances go to the head, so teardown meets them newest first.
  void TSingletonManager::RegisterInstance(TSingletonBase* parInstance)
  {
    TCriticalSectionScopeLock lock(FCriticalSection, "TSingletonManager::RegisterInstance");
    parInstance->FPrev = nullptr;
    parInstance->FNext = FPInstances;
    if (FPInstances != nullptr)
      FPInstances->FPrev = parInstance;
    FPInstances = parInstance;
  }

  void TSingletonManager::OnDeleteInstance(TSingletonBase* parInstance)
  {
    TCriticalSectionScopeLock lock(FCriticalSection, "TSingletonManager::OnDeleteInstance");
    Unlink_(parInstance);
  }

  // The head is read under the lock but acted on outside it, since the instance's own unlink takes
  // the same section. Each pass relies on the head leaving the list.
  TSingletonManager::~TSingletonManager()
  {
    for (;;)
    {
      TSingletonBase* head;
      {
        TCriticalSectionScopeLock lock(FCriticalSection, "TSingletonManager::~TSingletonManager");
        head = FPInstances;
      }
      if (head == nullptr)
        break;
      if (head->FWasAutoCreated)
        head->~TSingletonBase(); // unlinks itself; its storage is static and stays
      else
        OnDeleteInstance(head); // its owner should have deleted it: only forget it
    }
  }

  // If the constructor throws, the memory is freed and the exception rethrown, and
  // sSingletonManager stays null.
  void SingletonManager_Startup()
  {
    void* memory = LongLastingAlloc(sizeof(TSingletonManager), Domain::TMemoryDomainTag::Domain);
    try
    {
      sSingletonManager = new (memory) TSingletonManager();
    }
    catch (...)
    {
      LongLastingFree(memory);
      throw;
    }
  }

  // The global is cleared only after the destructor, so instances destroyed during teardown still
  // reach the manager to unlink themselves.
  void SingletonManager_Cleanup()
  {
    TSingletonManager* manager = sSingletonManager;
    if (manager == nullptr)
      return;
    manager->~TSingletonManager();
    LongLastingFree(manager);
    sSingletonManager = nullptr;
  }

  void RegisterSingletonInstance_(TSingletonBase* parInstance)
  {
    if (sSingletonManager != nullptr)
      sSingletonManager->RegisterInstance(parInstance);
  }

  void UnregisterSingletonInstance_(TSingletonBase* parInstance)
  {
    if (sSingletonManager != nullptr)
      sSingletonManager->OnDeleteInstance(parInstance);
  }
}
