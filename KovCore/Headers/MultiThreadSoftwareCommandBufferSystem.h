// The job system: deferred calls (commands) pushed one by one or as command buffers
// onto eight per-priority lock-free stacks, and taken by a pool of worker threads,
// always the most urgent first. A semaphore counts the commands a worker may take.
// Completion tracking (completion and write ports) is in SoftwareCommandBufferPorts.
#pragma once
#include <atomic>
#include <cstdint>
#include "KovCore/Headers/BasicThread.h"
#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/CriticalSection.h"
#include "KovCore/Headers/DeferredCall.h"
#include "KovCore/Headers/FixedSizeArray.h"
#include "KovCore/Headers/KovPtr.h"
#include "KovCore/Headers/PerformanceContainerTVectorMap.h"
#include "KovCore/Headers/PoolAllocation.h"
#include "KovCore/Headers/Random.h"
#include "KovCore/Headers/Singleton.h"

namespace Kovan
{
  // A lower value is more urgent; values from 7 up share the last stack.
  struct TSCBSPriority
  {
    uint32_t FValue;
    friend bool operator==(TSCBSPriority a, TSCBSPriority b) noexcept { return a.FValue == b.FValue; }
  };
  // The default priority of the library's own ports.
  extern const TSCBSPriority SCBS_BASELINE_PRIORITY;
  // Passed to a write port: the port's own priority applies.
  extern const TSCBSPriority SCBS_UNDEFINED_PRIORITY;

  inline constexpr uint32_t SCBS_PRIORITY_STACK_COUNT = 8;
  inline uint32_t PriorityStackIndex(TSCBSPriority parPriority) noexcept
  {
    return parPriority.FValue < SCBS_PRIORITY_STACK_COUNT - 1 ? parPriority.FValue : SCBS_PRIORITY_STACK_COUNT - 1;
  }

  // Workers of the multi-threaded evaluator for n logical processors: 1 for one,
  // 2 for two or three, (2n + 1) / 3 for four to seven, n - 3 from eight, at most 16.
  uint32_t SCBSWorkerCountForLogicalCores(uint64_t parLogicalCores) noexcept;

  class TSoftwareCommandBuffer : public TRefCountableThreadSafe
  {
  public:
    enum TExecutionType
    {
      SEQUENTIAL_EXEC = 0, // one after another on one thread, in buffer order
      PARALLEL_EXEC = 1,   // each on its own, any worker, any order
    };

    explicit TSoftwareCommandBuffer(TExecutionType parExecutionType) : FExecutionType(parExecutionType) {}
    // Destroys the commands still held, last first.
    ~TSoftwareCommandBuffer();

    void PushCommand(TAbstractDeferredCall* parCommand);
    void PushCommand(scopedptr<TAbstractDeferredCall>& parCommand);
    // Appends the other buffer as one command that pushes it when evaluated.
    void PushCommandBuffer(refptr<TSoftwareCommandBuffer>& parBuffer);
    void Reserve(size_t parCount) { FData.reserve(parCount); }
    size_t size() const { return FData.size(); }

    TContiguousVectorWithInSituStorage<scopedptr<TAbstractDeferredCall>, 16> FData;
    TExecutionType FExecutionType;

    KOV_DECLARE_POOL_ALLOCATION(TSoftwareCommandBuffer)
  };
  using PSoftwareCommandBuffer = refptr<TSoftwareCommandBuffer>;

  // One lock-free stack of commands linked through _NextValueForFifo, newest first.
  class TMultiThreadedLIFOForSCBS : public Meta::NonCopyable
  {
  public:
    TMultiThreadedLIFOForSCBS() = default;
    ~TMultiThreadedLIFOForSCBS();

    void PushSingleCommand(scopedptr<TAbstractDeferredCall>& parCommand) noexcept;
    void PushSingleCommand(TAbstractDeferredCall* parCommand) noexcept;
    bool PopCommandIFP(scopedptr<TAbstractDeferredCall>& outCommand) noexcept;
    TAbstractDeferredCall* PopRawIFP() noexcept;
    bool empty() const noexcept;
    // Takes whatever is left; when something was, waits a second (the other threads
    // may still be on their way out), then reports each command in a dialog and
    // leaves them alone.
    void CheckEmpty();

    atomic_pointer_and_counter FHead;
  };

  class TPrioritizedMultiThreadedLIFOForSCBS : public Meta::NonCopyable
  {
  public:
    TPrioritizedMultiThreadedLIFOForSCBS() : FSemaphore(0) {}

    void PushSingleCommand(TAbstractDeferredCall* parCommand, TSCBSPriority parPriority, bool parWakeUp);
    void PushCommandBuffer(TSoftwareCommandBuffer& parBuffer, TSCBSPriority parPriority);
    // Blocks for a count, then pops the most urgent command.
    void PopCommand(scopedptr<TAbstractDeferredCall>& outCommand, uint32_t& outPriority);
    bool PopCommandIFP(scopedptr<TAbstractDeferredCall>& outCommand, uint32_t& outPriority);
    // Looks only at stacks 0 to min(parMaxPriorityValue, 7); gives the count back when they are empty.
    bool PopCommandWithLowerPriorityValueIFP(scopedptr<TAbstractDeferredCall>& outCommand, uint32_t parMaxPriorityValue,
                                             uint32_t& outPriority);
    bool empty() const noexcept;
    void CheckEmpty();

    // After a count was taken: the first non-empty stack from 0, round and round,
    // sleeping between rounds once the wait is not short.
    TAbstractDeferredCall* PopAfterCount_(uint32_t& outPriority) noexcept;

    TFixedSizeArray<TMultiThreadedLIFOForSCBS, SCBS_PRIORITY_STACK_COUNT> FPerPriorityLIFO;
    TSemaphore FSemaphore;
  };

  class TSoftwareCommandBufferEvaluator;
  struct TSCBSCallStackEntry;

  class TSoftwareCommandBufferEvaluator_Thread : public TBasicThread
  {
  public:
    TSoftwareCommandBufferEvaluator_Thread(TSoftwareCommandBufferEvaluator& parEvaluator, uint32_t parIndex, KovThreadPriority::Type parPriority);
    void Loop() override;

    TSoftwareCommandBufferEvaluator& FEvaluator;
    uint32_t FIndexInEvaluator;
  };

  class TSoftwareCommandBufferEvaluator : public Meta::NonCopyable
  {
  public:
    // At most 16 workers. With parForceImmediateEvaluation no worker exists and
    // every push runs its commands before it returns. Throws std::system_error
    // when a worker cannot start (the ones already started are stopped first).
    TSoftwareCommandBufferEvaluator(const char* parDebugName, bool parForceImmediateEvaluation, uint32_t parThreadCount,
                                    KovThreadPriority::Type parThreadPriority);
    // Stops every worker: each has entered its loop first, each takes one exit
    // command, commands still queued are destroyed unevaluated, then the workers are joined.
    virtual ~TSoftwareCommandBufferEvaluator();

    void _PushSingleCommand(scopedptr<TAbstractDeferredCall>& parCommand, TSCBSPriority parPriority);
    void _PushCommandBuffer(PSoftwareCommandBuffer& parBuffer, TSCBSPriority parPriority);
    void ImmediateEvalCommandBuffer(PSoftwareCommandBuffer& parBuffer);
    void PushSingleCommandWaitForCompletion(scopedptr<TAbstractDeferredCall>& parCommand, TSCBSPriority parPriority);
    void PushCommandBufferWaitForCompletion(PSoftwareCommandBuffer& parBuffer, TSCBSPriority parPriority);

    // Evaluates a command and its after-eval chain on this thread, under the command's write port.
    void EvalAndLogCommandAndFullAfterEvalChain(scopedptr<TAbstractDeferredCall>& parCommand, uint32_t parPriorityForDebug = 0);
    // Evaluates one command inside an evaluation entry; reports and rethrows what escapes it.
    void EvalAndLogCommand(TAbstractDeferredCall* parCommand, uint32_t parPriorityForDebug);
    // Lets a waiting thread run one queued command of stack index at most
    // parMaxPriorityValue; true when there was none (or termination was asked).
    bool EvalOneCommand_ReturnIfEmpty(uint32_t parMaxPriorityValue);

    void PushInMainThreadTrashCan_StealPtr(scopedptr<TAbstractDeferredCall>& parCommand);
    void FlushMainThreadTrashCanAssumeMainThread();
    void FlushMainThreadTrashCanIfInMainThread();
    void PushInMainThreadEvalList(scopedptr<TAbstractDeferredCall>& parCommand) { FCurrentMainThreadEvalList.push(parCommand); }
    void EvalMainThreadEvalList();
    void WaitForFullCompletion();

    // The worker index of a thread id, or 0xFFFFFFFF for a thread that is not a worker.
    uint32_t IndexFromThreadId(TThreadId parId) const;
    uint32_t WorkingThreadCount() const { return FActiveThreadCount.load(); }
    uint32_t WorkerCount() const { return uint32_t(FThreads.size()); }
    bool IsForcedImmediate() const { return FForceImmediateEvaluation; }
    const char* DebugName() const { return FDebugName; }

    void PushTimeLog() {}
    void PushWaitForFullCompletionStart() {}
    void PushWaitForFullCompletionEnd() {}
    void OnFrameBegin() {}
    void OnFrameEnd() {}

    // The worker loop.
    void _EvaluatorLoop(uint32_t parThreadIndex);
    // Runs a popped command and its chain on a worker, then drops the thread's write port.
    void EvalChainOnWorker_(scopedptr<TAbstractDeferredCall>& parCommand);
    // Evaluates, trashes or destroys each call of a chain in turn.
    void EvalChainFrom_(scopedptr<TAbstractDeferredCall>& parCommand);
    void DisposeEvaluated_(scopedptr<TAbstractDeferredCall>& parCommand);

    TPrioritizedMultiThreadedLIFOForSCBS FCommands;
    TMaxSizedArray<scopedptr<TSoftwareCommandBufferEvaluator_Thread>, 16> FThreads;
    std::atomic<uint32_t> FActiveThreadCount{0};
    std::atomic<bool> FTerminationAsked{false};
    // Workers that have entered their loop, and those that left it.
    std::atomic<uint32_t> FStartedWorkerCount{0};
    std::atomic<uint32_t> FExitedWorkerCount{0};
    TAbstractDeferredCallThreadSafeStack FCurrentMainThreadTrashCan;
    TAbstractDeferredCallThreadSafeStack FCurrentMainThreadEvalList;
    TVectorMap<TThreadId, uint32_t> FThreadIdToIndex;
    const bool FForceImmediateEvaluation;
    const char* FDebugName;

  private:
    void StopWorkers_();
  };

  // Per-thread data of the job system, created on first use.
  struct TThreadLocalSoftwareCommandBufferSystemData
  {
    // The write port of the command this thread is evaluating; null outside.
    refptr<TSoftwareCommandBufferWritePort> CurrentWritePort;
    // The innermost evaluation entry; null outside an evaluation.
    safeptr<TSCBSCallStackEntry> CallStack;
    // Invoke numbers for paths generated outside any evaluation.
    uint32_t FRootInvokeId = 0;
  };

  struct TDeterministicRandomInfos
  {
    TPseudoRandomNumberGenerator RandomGenerator;
  };

  // One evaluation, on the evaluating thread's stack.
  struct TSCBSCallStackEntry : TSafeCountable
  {
    TSCBSCallStackEntry(TThreadLocalSoftwareCommandBufferSystemData& parData, TAbstractDeferredCall* parCall);
    ~TSCBSCallStackEntry();
    TSCBSCallStackEntry(const TSCBSCallStackEntry&) = delete;
    TSCBSCallStackEntry& operator=(const TSCBSCallStackEntry&) = delete;

    // The generator of this evaluation, seeded from the invoke counter and the
    // call's invoke path: equal paths and counters give equal sequences.
    TPseudoRandomNumberGenerator& ThreadLocalDeterministicRandom();

    TThreadLocalSoftwareCommandBufferSystemData& FThreadLocalData;
    TSCBSCallStackEntry* FFather;
    TAbstractDeferredCall* FCurrentDeferredCall;
    uint32_t FInvokeId = 0;
    TDeterministicRandomInfos* FRandomInfos = nullptr;
  };

  // djb2 over a path's bytes (each u32 little-endian), from 5381.
  uint32_t InvokePathHash(const TDeterministicSCBSInvokePath& parPath) noexcept;
  // The three states of a generator seeded from parSeed.
  void SeedDeterministicRandom(TPseudoRandomNumberGenerator& parGenerator, uint64_t parSeed) noexcept;

  TThreadLocalSoftwareCommandBufferSystemData& GetThreadLocalSoftwareCommandBufferSystemData();
  refptr<TSoftwareCommandBufferWritePort>* GetThreadLocalWritePortPointer();
  TSCBSPriority CurrentCompletionPortPriority(TSCBSPriority parFallback);
  void DestroyThreadLocalSoftwareCommandBufferSystemData();
  void PipoFuncForThreadExit();

  class TSCBEvaluatorMultiThread : public TSoftwareCommandBufferEvaluator, public Meta::TSingleton<TSCBEvaluatorMultiThread>
  {
  public:
    explicit TSCBEvaluatorMultiThread(bool parForceImmediateEvaluation);
    ~TSCBEvaluatorMultiThread() override;
  };

  class TSCBEvaluatorImmediate : public TSoftwareCommandBufferEvaluator, public Meta::TSingleton<TSCBEvaluatorImmediate>
  {
  public:
    TSCBEvaluatorImmediate();
    ~TSCBEvaluatorImmediate() override;
  };

  void TGlobalSoftwareCommandBufferEvaluator_CreateSingletonInstance(bool parForceImmediateEvaluation);
  void TGlobalSoftwareCommandBufferEvaluator_DestroySingletonInstance();
  TSoftwareCommandBufferEvaluator* GetSoftwareCommandBufferSystemEvaluatorSingleton(bool parMultiThread);
  void GlobalSoftwareCommandBufferEvaluator_OnQuit();
  void GlobalSoftwareCommandBufferEvaluator_WaitForFullCompletion();
  inline void GlobalSoftwareCommandBufferEvaluator_OnFrameBegin() {}
  inline void GlobalSoftwareCommandBufferEvaluator_OnFrameEnd() {}
}
