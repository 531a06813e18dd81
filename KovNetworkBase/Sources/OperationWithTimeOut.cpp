/*
 * Runs asynchronous operations that end by finishing, timing out or being killed, along with a
 * manager that keeps them by id and polls them. An operation registers itself on launch and
 * deletes itself on every ending path, so it must be created with new and not touched after it
 * ends. The manager's map is never changed while it is being walked. During a walk, new operations
 * wait in FOperationToAdd, and ended ones are nulled in place and queued in FOperationToRemove;
 * both queues are applied once the walk is over. ProcessOperations is the periodic tick that
 * checks time-outs and calls Process.
 */
#include "KovNetworkBase/Headers/OperationWithTimeOut.h"

#include <algorithm>

namespace Kovan
{
  namespace Network
  {
    namespace
    {
      // Milliseconds from start to end (0 when end precedes start), divided out
      // of the tick count so that whole milliseconds come out exact and a time
      // equal to its limit compares equal.
      double ElapsedMs_(const THighPerformanceCounter& parBegin, const THighPerformanceCounter& parNow)
      {
        // For example, with a Frequency of 10,000,000, 25,000,000 ticks give 25,000,000 / 10,000 =
        // 2500 ms.
        const double ticks = double(GetHighPerformanceDelta(parBegin, parNow).GetUnderlyingData());
        return ticks / (gPerformanceCounterInvFrequency.Frequency / 1000.0);
      }

      // Strictly more than the time-out has passed.
      bool HasTimedOut_(const THighPerformanceCounter& parBegin, const THighPerformanceCounter& parNow, double parTimeOutMs)
      {
        return ElapsedMs_(parBegin, parNow) > parTimeOutMs;
      }
    }

    // ---------------------------------------------------------------- operation

    TOperationWithTimeOut::TOperationWithTimeOut(TNetworkOperationManager* parOperationManager, double parTimeOutInMs)
      : FOperationManager(parOperationManager), FBeginningTime(), FTimeOut(parTimeOutInMs), FOperationId(INVALID_OPERATION_ID), FIsRunning(false)
    {
    }

    // Tells a RequestLaunchOperation still on the stack that a launch handler deleted this object,
    // so that it stops touching members.
    TOperationWithTimeOut::~TOperationWithTimeOut()
    {
      if (FDeletedDuringLaunch_ != nullptr)
        *FDeletedDuringLaunch_ = true;
    }

    // Returns the new id, or INVALID_OPERATION_ID when OnOperationLaunched refuses; in that case
    // the operation is unregistered and deleted.
    uint32_t TOperationWithTimeOut::RequestLaunchOperation()
    {
      FBeginningTime = FOperationManager->Now();
      FOperationId = FOperationManager->IncAndGetNextOperationId();
      const uint32_t id = FOperationId;
      // Registered first, so that a handler that ends its own operation
      // unregisters something that is there instead of leaving a dangling entry.
      FIsRunning = true;
      FOperationManager->RegisterOperation(this);

      bool deleted = false;
      FDeletedDuringLaunch_ = &deleted;
      const bool accepted = OnOperationLaunched();
      // The object is gone, so only locals are used here. An accepted launch still reports its id,
      // even though the operation has already ended.
      if (deleted)
        return accepted ? id : INVALID_OPERATION_ID;
      FDeletedDuringLaunch_ = nullptr;

      if (!accepted)
      {
        FIsRunning = false;
        FOperationManager->UnregisterOperation(id, this);
        delete this;
        return INVALID_OPERATION_ID;
      }
      return id;
    }

    // The operation is unregistered before OnTerminated runs, so the handler can no longer find it
    // through the manager. The object is deleted on return.
    void TOperationWithTimeOut::RequestTerminate()
    {
      FIsRunning = false;
      FOperationManager->UnregisterOperation(FOperationId, this);
      OnTerminated();
      delete this;
    }

    void TOperationWithTimeOut::RequestTimeOut()
    {
      EndWithTimeOut_();
    }

    void TOperationWithTimeOut::EndWithTimeOut_()
    {
      FIsRunning = false;
      FOperationManager->UnregisterOperation(FOperationId, this);
      OnTimeOut();
      delete this;
    }

    // A true result means the operation has been deleted, so the caller must drop its pointer.
    bool TOperationWithTimeOut::CheckIfTimeOut(const THighPerformanceCounter& parNow)
    {
      if (!HasTimedOut_(FBeginningTime, parNow, FTimeOut))
        return false;
      EndWithTimeOut_();
      return true;
    }

    void TOperationWithTimeOut::Kill()
    {
      EndWithKill_();
    }

    // Unlike the other ending paths, OnKilled runs while the operation is still registered and
    // marked as running.
    void TOperationWithTimeOut::EndWithKill_()
    {
      OnKilled();
      FIsRunning = false;
      FOperationManager->UnregisterOperation(FOperationId, this);
      delete this;
    }

    // ------------------------------------------------------- with a callback

    TOperationWithTimeOutAndCallback::TOperationWithTimeOutAndCallback(TNetworkOperationManager* parOperationManager, double parTimeOutInMs,
                                                                       const TOperationWithTimeOutCallback& parCallback)
      : TOperationWithTimeOut(parOperationManager, parTimeOutInMs), FCallback(parCallback)
    {
    }

    // Cleanup runs before the callback, so the callback sees the operation already cleaned up. A
    // kill calls no callback.
    void TOperationWithTimeOutAndCallback::OnTerminated()
    {
      Cleanup();
      FCallback(TOperationWithTimeOutResult::Finished);
    }

    void TOperationWithTimeOutAndCallback::OnTimeOut()
    {
      Cleanup();
      FCallback(TOperationWithTimeOutResult::TimeOut);
    }

    void TOperationWithTimeOutAndCallback::OnKilled()
    {
      Cleanup();
    }

    // ------------------------------------------------------------------ manager

    TNetworkOperationManager::TNetworkOperationManager()
      : FNextOperationId(0), FDateLastProcess(), FAddOperationLocked(0), FLockedListOperation(false), FNeedToKillAllOperation(false),
        FNeedToKillAllOperationKillAll(false), FClock(&GetHighPerformanceCounter_)
    {
    }

    TNetworkOperationManager::~TNetworkOperationManager() = default;

    // Skips INVALID_OPERATION_ID: when the counter reaches it, 0 is handed out instead and
    // counting continues from 1.
    uint32_t TNetworkOperationManager::IncAndGetNextOperationId()
    {
      uint32_t id = FNextOperationId;
      if (id == INVALID_OPERATION_ID)
        id = 0;
      FNextOperationId = id + 1;
      return id;
    }

    // While the map is being walked, the new operation waits in FOperationToAdd so that the walk's
    // iterators stay valid.
    void TNetworkOperationManager::RegisterOperation(TOperationWithTimeOut* parOperation)
    {
      if (FLockedListOperation)
        FOperationToAdd.push_back(parOperation);
      else
        FListOperation[parOperation->GetOperationId()] = parOperation;
    }

    // There are three cases. An operation still waiting is simply dropped from the waiting list.
    // During a walk, its map entry is nulled and its id queued for removal. Otherwise it is erased
    // at once.
    void TNetworkOperationManager::UnregisterOperation(uint32_t parOperationId, TOperationWithTimeOut* parOperation)
    {
      auto waiting = std::find(FOperationToAdd.begin(), FOperationToAdd.end(), parOperation);
      if (waiting != FOperationToAdd.end())
      {
        FOperationToAdd.erase(size_t(waiting - FOperationToAdd.begin()));
        return;
      }
      if (FLockedListOperation)
      {
        auto found = FListOperation.find(parOperationId);
        if (found != FListOperation.end())
          found->second = nullptr;
        FOperationToRemove.insert(parOperationId);
        return;
      }
      FListOperation.erase(parOperationId);
    }

    // Also finds operations that are still waiting; an entry nulled during a walk returns null.
    TOperationWithTimeOut* TNetworkOperationManager::GetOperationById(uint32_t parOperationId) const
    {
      if (parOperationId == INVALID_OPERATION_ID)
        return nullptr;
      auto found = FListOperation.find(parOperationId);
      if (found != FListOperation.end())
        return found->second;
      for (TOperationWithTimeOut* operation : FOperationToAdd)
        if (operation->GetOperationId() == parOperationId)
          return operation;
      return nullptr;
    }

    void TNetworkOperationManager::KillOperationNow_(TOperationWithTimeOut* parOperation)
    {
      parOperation->EndWithKill_();
    }

    // Only operations already in the map are found, not those waiting in FOperationToAdd, and a
    // nulled entry is ignored.
    void TNetworkOperationManager::KillOperation(uint32_t parOperationId)
    {
      ++FAddOperationLocked;
      auto found = FListOperation.find(parOperationId);
      if (found != FListOperation.end() && found->second != nullptr)
        KillOperationNow_(found->second);
      --FAddOperationLocked;
    }

    void TNetworkOperationManager::ProcessOperations()
    {
      const THighPerformanceCounter now = Now();
      // Runs at most once per 100 ms, measured from the last pass that ran.
      if (!(ElapsedMs_(FDateLastProcess, now) > 100.0))
        return;
      FDateLastProcess = now;
      FLockedListOperation = true;

      for (auto& entry : FListOperation)
      {
        // A kill-all requested by a handler stops the walk, and the kill runs once the map is
        // unlocked at the end.
        if (FNeedToKillAllOperation)
          break;
        TOperationWithTimeOut* operation = entry.second;
        // Entries ended earlier in this pass are skipped, since their objects are already deleted.
        if (operation == nullptr || FOperationToRemove.count(entry.first) != 0)
          continue;
        // Ending here deletes the operation but only nulls its entry, so the loop's iterator stays
        // valid.
        if (HasTimedOut_(operation->FBeginningTime, now, operation->FTimeOut))
          operation->EndWithTimeOut_();
        else
          operation->Process();
      }

      FLockedListOperation = false;
      // Removals are applied before additions, and emplace does not replace an entry that already
      // holds that id.
      for (uint32_t id : FOperationToRemove)
        FListOperation.erase(id);
      FOperationToRemove.clear();

      for (TOperationWithTimeOut* operation : FOperationToAdd)
        FListOperation.emplace(operation->GetOperationId(), operation);
      FOperationToAdd.clear();

      if (FNeedToKillAllOperation)
        KillAllOperations(FNeedToKillAllOperationKillAll);
    }

    // When called while the map is being walked, it only records the request, and
    // ProcessOperations carries it out after its walk.
    void TNetworkOperationManager::KillAllOperations(bool parForceKillAll)
    {
      if (FLockedListOperation)
      {
        FNeedToKillAllOperation = true;
        FNeedToKillAllOperationKillAll = parForceKillAll;
        return;
      }
      FLockedListOperation = true;

      // Each waiting operation is looked at once; a kill removes it from the
      // waiting list, so walk a copy.
      evector<TOperationWithTimeOut*> waiting = FOperationToAdd;
      for (TOperationWithTimeOut* operation : waiting)
      {
        // A kill handler may already have ended a later one.
        if (std::find(FOperationToAdd.begin(), FOperationToAdd.end(), operation) == FOperationToAdd.end())
          continue;
        if (parForceKillAll || operation->KillOnDisconnect())
          KillOperationNow_(operation);
      }
      // Those spared (and any launched by a kill handler) join the registry
      // rather than being dropped unregistered, which would leak them.
      for (TOperationWithTimeOut* operation : FOperationToAdd)
        FListOperation.emplace(operation->GetOperationId(), operation);
      FOperationToAdd.clear();

      for (uint32_t id : FOperationToRemove)
        FListOperation.erase(id);
      FOperationToRemove.clear();

      // Because the map is locked, each kill here nulls its entry and queues its id, and the erase
      // loop below then removes them.
      for (auto& entry : FListOperation)
      {
        TOperationWithTimeOut* operation = entry.second;
        if (operation != nullptr && (parForceKillAll || operation->KillOnDisconnect()))
          KillOperationNow_(operation);
      }

      for (uint32_t id : FOperationToRemove)
        FListOperation.erase(id);
      // Operations launched by kill handlers during this walk stay in FOperationToAdd until the
      // next processing pass merges them.
      FOperationToRemove.clear();
      FLockedListOperation = false;
      FNeedToKillAllOperation = false;
    }
  }
}
