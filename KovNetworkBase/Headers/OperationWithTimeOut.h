// Time-limited asynchronous work (HTTP transfers, database operations, the
// closing of a connection): an operation is launched, then ends exactly once,
// by terminating, timing out or being killed, and deletes itself as it ends.
// The manager hands out ids, finds and kills operations by id and, driven from
// the main loop, times them out and gives each a processing turn.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <set>

#include "KovCore/Headers/Allocators.h"
#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/Timers.h"

namespace Kovan
{
  namespace Network
  {
    class TNetworkOperationManager;

    // The id that no operation ever gets: "no operation", or a refused launch.
    constexpr uint32_t INVALID_OPERATION_ID = 0xFFFFFFFFu;

    class TOperationWithTimeOut
    {
    public:
      // Always created with new; once launched it belongs to itself.
      TOperationWithTimeOut(TNetworkOperationManager* parOperationManager, double parTimeOutInMs);
      virtual ~TOperationWithTimeOut();

      TOperationWithTimeOut(const TOperationWithTimeOut&) = delete;
      TOperationWithTimeOut& operator=(const TOperationWithTimeOut&) = delete;

      // Registers and starts the work. Returns the operation id, or
      // INVALID_OPERATION_ID when the launch was refused (the operation is then
      // already deleted). An operation may end itself inside its own launch
      // handler: it is registered before the handler runs.
      uint32_t RequestLaunchOperation();

      // The three ways to end; each deletes the operation, so nothing of it may
      // be touched afterwards.
      void RequestTerminate();
      void RequestTimeOut();
      void Kill();
      // Times the operation out (and deletes it) when strictly more than its
      // time-out has passed since the launch; true when it did.
      bool CheckIfTimeOut(const THighPerformanceCounter& parNow);

      uint32_t GetOperationId() const noexcept { return FOperationId; }
      bool IsRunning() const noexcept { return FIsRunning; }
      double GetTimeOut() const noexcept { return FTimeOut; }
      const THighPerformanceCounter& GetBeginningTime() const noexcept { return FBeginningTime; }
      TNetworkOperationManager* GetOperationManager() const noexcept { return FOperationManager; }

      virtual bool OnOperationLaunched() = 0;  // false refuses the launch
      virtual void OnTerminated() = 0;
      virtual void OnTimeOut() = 0;
      virtual void OnKilled() = 0;  // still registered while it runs
      virtual void Process() {}
      // Whether a non-forced KillAllOperations kills it.
      virtual bool KillOnDisconnect() const { return true; }

    protected:
      TNetworkOperationManager* FOperationManager;
      THighPerformanceCounter FBeginningTime;
      double FTimeOut;  // milliseconds from FBeginningTime
      uint32_t FOperationId;
      bool FIsRunning;

    private:
      friend class TNetworkOperationManager;
      void EndWithTimeOut_();
      void EndWithKill_();
      // Set while the launch handler runs: the destructor raises it, so the
      // launch knows the operation already ended inside its handler.
      bool* FDeletedDuringLaunch_ = nullptr;
    };

    namespace TOperationWithTimeOutResult
    {
      enum Type
      {
        Finished = 0,
        TimeOut = 1,
      };
    }
    using TOperationWithTimeOutCallback = std::function<void(TOperationWithTimeOutResult::Type)>;

    // An operation that reports a normal end or a time-out to a callback (not a
    // kill). The callback must be set.
    class TOperationWithTimeOutAndCallback : public TOperationWithTimeOut
    {
    public:
      TOperationWithTimeOutAndCallback(TNetworkOperationManager* parOperationManager, double parTimeOutInMs,
                                       const TOperationWithTimeOutCallback& parCallback);

      void OnTerminated() override;
      void OnTimeOut() override;
      void OnKilled() override;
      virtual void Cleanup() = 0;

    protected:
      TOperationWithTimeOutCallback FCallback;
    };

    class TNetworkOperationManager
    {
    public:
      using TClockFunction = THighPerformanceCounter (*)();

      TNetworkOperationManager();
      // Frees the registry only: operations still registered are neither killed
      // nor deleted.
      ~TNetworkOperationManager();

      TNetworkOperationManager(const TNetworkOperationManager&) = delete;
      TNetworkOperationManager& operator=(const TNetworkOperationManager&) = delete;

      // Ids run 0 .. 0xFFFFFFFE and wrap; INVALID_OPERATION_ID is never given.
      uint32_t IncAndGetNextOperationId();
      void RegisterOperation(TOperationWithTimeOut* parOperation);
      void UnregisterOperation(uint32_t parOperationId, TOperationWithTimeOut* parOperation);

      // The operation (also one launched during a walk), or null.
      TOperationWithTimeOut* GetOperationById(uint32_t parOperationId) const;
      void KillOperation(uint32_t parOperationId);
      // One pass of time-outs and processing turns, at most once per 100 ms.
      void ProcessOperations();
      // Kills every operation (parForceKillAll) or those that ask for it; from
      // inside a walk, at the end of that walk.
      void KillAllOperations(bool parForceKillAll);

      // The clock of launches and time-outs; tests move it by hand.
      THighPerformanceCounter Now() const { return FClock(); }
      void SetClock(TClockFunction parClock) { FClock = parClock != nullptr ? parClock : &GetHighPerformanceCounter_; }

      size_t GetRegisteredCount() const { return FListOperation.size() + FOperationToAdd.size(); }

    private:
      static THighPerformanceCounter GetHighPerformanceCounter_() { return GetHighPerformanceCounter(); }
      void KillOperationNow_(TOperationWithTimeOut* parOperation);

    protected:

      using TOperationMap_ = std::map<uint32_t, TOperationWithTimeOut*, std::less<uint32_t>,
                                      allocator<std::pair<const uint32_t, TOperationWithTimeOut*>>>;
      using TIdSet_ = std::set<uint32_t, std::less<uint32_t>, allocator<uint32_t>>;

      evector<TOperationWithTimeOut*> FOperationToAdd;
      TOperationMap_ FListOperation;
      TIdSet_ FOperationToRemove;
      uint32_t FNextOperationId;
      THighPerformanceCounter FDateLastProcess;
      int FAddOperationLocked;
      bool FLockedListOperation;
      bool FNeedToKillAllOperation;
      bool FNeedToKillAllOperationKillAll;
      TClockFunction FClock;
    };
  }
}
