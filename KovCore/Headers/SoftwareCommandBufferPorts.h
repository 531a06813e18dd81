// Completion and write ports of the job system. A completion port tracks a group of
// commands and lets its owner thread wait until the whole group, including every
// command they push in turn, has finished. Commands join the group through the
// port's write port, a counted handle each of them holds while queued or running:
// the group is complete when the last reference to the write port goes.
#pragma once
#include <atomic>
#include <cstdint>
#include "KovCore/Headers/ConditionVariable.h"
#include "KovCore/Headers/CriticalSection.h"
#include "KovCore/Headers/DeferredCall.h"
#include "KovCore/Headers/MultiThreadSoftwareCommandBufferSystem.h"

namespace Kovan
{
  struct TSoftwareCommandBufferCompletionPortTimeout
  {
    uint32_t FValue;
  };

  class TSoftwareCommandBufferWritePort : public TRefCountableThreadSafe
  {
  public:
    explicit TSoftwareCommandBufferWritePort(TSoftwareCommandBufferCompletionPort* parCompletionPort) : FCompletionPort(parCompletionPort) {}
    ~TSoftwareCommandBufferWritePort() = default;

    // Built inside its completion port, never on its own; the last release completes
    // the group instead of freeing anything.
    static void* operator new(size_t) = delete;
    static void* operator new(size_t, void* p) noexcept { return p; }
    static void operator delete(void*) noexcept {}
    static void operator delete(void*, void*) noexcept {}

    // A new write port of a new auto-suicide completion port.
    static refptr<TSoftwareCommandBufferWritePort> CreateWithSingleUseAutoSuicideCompletionPort(
      TSoftwareCommandBufferEvaluator* parEvaluator, TThreadId parOwnerThreadId, const char* parDebugName, bool parIsDeterministic,
      TSoftwareCommandBufferCompletionPortTimeout parTimeoutMillisec, TSCBSPriority parPriority,
      TSoftwareCommandBufferCompletionPort* parCompletionPortForOwnerThreadCommandForwarding);
    static refptr<TSoftwareCommandBufferWritePort> CreateWithSingleUseAutoSuicideCompletionPort(
      TSoftwareCommandBufferEvaluator* parEvaluator, TThreadId parOwnerThreadId, const char* parDebugName,
      scopedptr<TAbstractDeferredCall>& parWhatToRunOnCompletion, bool parIsDeterministic,
      TSoftwareCommandBufferCompletionPortTimeout parTimeoutMillisec, TSCBSPriority parPriority,
      TSoftwareCommandBufferCompletionPort* parCompletionPortForOwnerThreadCommandForwarding);

    // SCBS_UNDEFINED_PRIORITY: the completion port's priority.
    void PushSingleCommand(scopedptr<TAbstractDeferredCall>& parCommand, TSCBSPriority parPriority);
    void PushSingleCommand(TAbstractDeferredCall* parCommand, TSCBSPriority parPriority);
    void PushCommandBuffer(PSoftwareCommandBuffer& parBuffer, TSCBSPriority parPriority);
    void PushCommandBuffer(bool parOnlyInOwnerThread, PSoftwareCommandBuffer& parBuffer, TSCBSPriority parPriority);
    void PushSingleCommand(bool parOnlyInOwnerThread, scopedptr<TAbstractDeferredCall>& parCommand, TSCBSPriority parPriority);
    void PushSingleCommand(bool parOnlyInOwnerThread, TAbstractDeferredCall* parCommand, TSCBSPriority parPriority);
    void PushSingleCommandToOwnerThreadEagerEval(scopedptr<TAbstractDeferredCall>& parCommand, uint32_t parHintChunkPushToOwnerThreadSize);
    void PushCommandBufferToOwnerThreadEagerEval(PSoftwareCommandBuffer& parBuffer, uint32_t parHintChunkPushToOwnerThreadSize);
    // Held back until every command of the current phase released the write port.
    void PushSingleCommandToRunOnNextPhase(scopedptr<TAbstractDeferredCall>& parCommand);
    void PushCommandBufferToRunOnNextPhase(PSoftwareCommandBuffer& parBuffer);
    void PushSingleCommandToOwnerThreadAfterWaitForCompletion(scopedptr<TAbstractDeferredCall>& parCommand);

    // Drops the caller's reference and waits for the group on the owner thread.
    static void ReleaseAndWaitForCompletion(refptr<TSoftwareCommandBufferWritePort>& parWritePort);
    static void ReleaseAndWaitForCompletionIFN(refptr<TSoftwareCommandBufferWritePort>& parWritePort);

    // The write port of the command being evaluated on this thread, or null.
    static TSoftwareCommandBufferWritePort* CurrentWritePort();

    TThreadId OwnerThread() const;
    TSoftwareCommandBufferEvaluator* Evaluator() const;

    // The last reference went: push the next phase, or complete the group.
    static void on_refptr_release_reached_zero(const TSoftwareCommandBufferWritePort* parWritePort);
    void OnLastRelease_();
    void PushOne_(TAbstractDeferredCall* parCommand, TSCBSPriority parPriority);

    safeptr<TSoftwareCommandBufferCompletionPort> FCompletionPort;
    TAbstractDeferredCallThreadSafeStack FCommandsToPushAfterCurrentPhaseTermination;
  };

  class TSoftwareCommandBufferCompletionPort : public TRefCountableThreadSafe
  {
  public:
    enum : uint32_t
    {
      MASK_NOT_IDLE = 1,
      MASK_COMMANDS_PENDING = 2,
      MASK_WAITING_MODE_ENABLED = 4,
      MASK_WRITEPORT_ALIVE = 8,
    };
    enum TWorkWhileWaitingMode
    {
      DONT_WORK_WHILE_WAITING = 0,
      WORK_WHILE_WAITING = 1,
    };
    enum TDeterministicMode
    {
      DONT_REQUIRE_DETERMINISM = 0,
      REQUIRE_DETERMINISM = 1,
    };

    // Single-use, deleted at its final completion when nobody else holds it.
    TSoftwareCommandBufferCompletionPort(TSoftwareCommandBufferEvaluator* parEvaluator, TThreadId parOwnerThread, const char* parDebugName,
                                         bool parIsDeterministic, TSoftwareCommandBufferCompletionPortTimeout parTimeoutMillisec,
                                         TSoftwareCommandBufferCompletionPort* parCompletionPortForOwnerThreadCommandForwarding);
    TSoftwareCommandBufferCompletionPort(TSoftwareCommandBufferEvaluator* parEvaluator, TThreadId parOwnerThread, const char* parDebugName,
                                         TSoftwareCommandBufferCompletionPortTimeout parTimeoutMillisec, TWorkWhileWaitingMode parWorkMode,
                                         TDeterministicMode parDeterministicMode,
                                         TSoftwareCommandBufferCompletionPort* parCompletionPortForOwnerThreadCommandForwarding);
    // Waits for the group, then frees what is left.
    ~TSoftwareCommandBufferCompletionPort();

    refptr<TSoftwareCommandBufferWritePort> IssueNewWritePort(TSCBSPriority parPriority);
    refptr<TSoftwareCommandBufferWritePort> IssueNewWritePort(scopedptr<TAbstractDeferredCall>& parWhatToRunOnCompletion, TSCBSPriority parPriority);
    void SetPriority(TSCBSPriority parPriority) { FPriority.store(parPriority.FValue); }
    TSCBSPriority Priority() const { return TSCBSPriority{FPriority.load()}; }

    // Called by the owner: works while waiting when so built, runs owner-thread work,
    // and returns once the group completed; then runs the after-completion list.
    void WaitForCompletion(bool parIsCriticalPath);

    void PushInOwnerThreadAfterCompletionEvalList_StealPtr(scopedptr<TAbstractDeferredCall>& parCommand);
    void PushInOwnerThreadEagerEvalList_StealPtr(scopedptr<TAbstractDeferredCall>& parCommand, uint32_t parHintChunkPushToOwnerThreadSize);
    void EvalOwnerThreadEagerEvalList();
    void PerformOwnerThreadEagerDutiesIFN();
    void InsertOrderedEvalOwnerThreadAfterCompletionEvalList_ProcessEagerEvalToo();
    void OnFinalCompletion();

    bool IsDeterministic() const { return FIsDeterministic; }
    uint32_t State() const { return FState.load(); }
    // The eager-list wake-up chunk for n commands sent to the owner: max(1, hint / (n + 1)).
    static uint32_t OwnerThreadEagerChunk(uint32_t parHint, size_t parCommandCount);
    // The last port of the forwarding chain.
    TSoftwareCommandBufferCompletionPort* ForwardTarget_();

    const char* FDebugName;
    TThreadId FOwnerThread;
    TSoftwareCommandBufferEvaluator* FEvaluator;
    std::atomic<uint32_t> FState{0};
    std::atomic<uint32_t> FPriority{0};
    bool FSingleUseAutoSuicide;
    bool FWorkWhileWaiting;
    bool FIsDeterministic;
    safeptr<TSoftwareCommandBufferCompletionPort> FCompletionPortForOwnerThreadCommandForwarding;
    CSHandle::TCriticalSection FCriticalSection;
    TConditionVariable FUnlockWaiters;
    std::atomic<uint32_t> FPendingOwnerThreadEagerEvalCommands{0};
    scopedptr<TAbstractDeferredCall> FWhatToRunOnCompletion;
    TAbstractDeferredCallThreadSafeStack FOwnerThreadAfterCompletionEvalList;
    TAbstractDeferredCallThreadSafeStack FOwnerThreadEagerEvalList;
    safeptr<TSoftwareCommandBufferWritePort> FWritePort;
    alignas(TSoftwareCommandBufferWritePort) unsigned char FWritePortStorage[sizeof(TSoftwareCommandBufferWritePort)];

    KOV_DECLARE_POOL_ALLOCATION(TSoftwareCommandBufferCompletionPort)
  };

  // A command that pushes a whole command buffer from inside another command's evaluation.
  class TDeferredPushCommandBuffer : public TAbstractDeferredCall
  {
  public:
    explicit TDeferredPushCommandBuffer(PSoftwareCommandBuffer& parBuffer);
    ~TDeferredPushCommandBuffer() override;
    // Evaluated without a current write port (from a plain queue), a parallel
    // buffer is pushed to the evaluator, or run here when there is none.
    void VirtualEvalNow(TSoftwareCommandBufferEvaluator* parOptionalEvaluator) override;

    PSoftwareCommandBuffer FCommandBuffer;

    KOV_DECLARE_POOL_ALLOCATION(TDeferredPushCommandBuffer)
  };
}
