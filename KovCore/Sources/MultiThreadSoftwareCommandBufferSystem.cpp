/*
 * Runs deferred calls (commands) either at once on the calling thread or through a pool of worker
 * threads fed by one tagged stack per priority index, with a semaphore whose count tracks the
 * queued entries. A command buffer either fans out into one entry per command or is chained
 * through FOnAfterEval so that its commands run in order. Workers block on the semaphore, pop from
 * the lowest non-empty index, and run the whole chain with the command's write port installed in
 * thread-local data. They then dispose of each command, some of them through a main-thread trash
 * can. Shutdown sets a flag, queues one exit command per worker, and waits on started, exited and
 * active counters before terminating the threads. A per-thread stack of call entries gives each
 * evaluation a lazily seeded deterministic random generator.
 */
#include "KovCore/Headers/MultiThreadSoftwareCommandBufferSystem.h"

#include <cerrno>
#include <ctime>
#include <exception>
#include <string>

#include "KovCore/Headers/Assertion.h"
#include "KovCore/Headers/MessageDlg.h"
#include "KovCore/Headers/SoftwareCommandBufferPorts.h"
#include "KovCore/Headers/ThreadIdFuncs.h"
#include "Sequencing/Headers/DeferredCaller.h"

namespace Kovan
{
  constinit const TSCBSPriority SCBS_BASELINE_PRIORITY{4};
  constinit const TSCBSPriority SCBS_UNDEFINED_PRIORITY{0xFFFFFFFFu};

  namespace
  {
    // Source name passed to AssertFinalFailed when a command's evaluation throws.
    constexpr const char* SCBS_SOURCE_ = "KovCore/Sources/MultiThreadSoftwareCommandBufferSystem";
    using TFifoStack_ = DeferredCallDetail_::TTaggedStack<DeferredCallDetail_::TLinkThroughFifo>;

    void SleepMs_(long parMs)
    {
      // Splits milliseconds into seconds and nanoseconds: 1500 gives {1, 500000000}. On EINTR,
      // nanosleep writes the time left back into pause, so each retry sleeps only the remainder.
      timespec pause{parMs / 1000, (parMs % 1000) * 1000000L};
      while (nanosleep(&pause, &pause) != 0 && errno == EINTR)
      {
      }
    }

    bool IsMainThread_() { return GetCurrentThreadIdFromTls() == SMainThreadId; }

    // Rounds over the eight stacks a worker holding a count spins before it sleeps.
    constexpr uint32_t SPIN_ROUNDS_BEFORE_SLEEP_ = 1000;

    // Each thread has its own write port and call stack. Workers and helping threads install a
    // command's write port here while it runs.
    thread_local TThreadLocalSoftwareCommandBufferSystemData tThreadData_;

    using TExitCommand_ = TDeferredFunctionCallWithParams<StorageStructForArity::storage_struct0, void (*)()>;
    // An exit command is recognised by its exact type and by pointing at PipoFuncForThreadExit, an
    // empty function whose address only serves as the marker. A null command yields false.
    bool IsExitCommand_(TAbstractDeferredCall* parCommand)
    {
      const TExitCommand_* exit = dynamic_cast<const TExitCommand_*>(parCommand);
      return exit != nullptr && exit->FunctionToCall == &PipoFuncForThreadExit;
    }

    // Puts the thread's saved write port back, dropping the one held meanwhile,
    // on every way out of an evaluation.
    struct TRestoreWritePort_
    {
      TThreadLocalSoftwareCommandBufferSystemData& FData;
      refptr<TSoftwareCommandBufferWritePort> FSaved;
      ~TRestoreWritePort_() { FData.CurrentWritePort = std::move(FSaved); }
    };
  }

  // Worker count from logical cores: 0 or 1 gives 1, 2 or 3 gives 2, 4 to 7 gives (2n+1)/3 (4→3,
  // 6→4, 7→5). From 8 on it is n-3 capped at 16 (8→5, 19→16, 100→16).
  uint32_t SCBSWorkerCountForLogicalCores(uint64_t n) noexcept
  {
    if (n <= 1)
      return 1;
    if (n <= 3)
      return 2;
    if (n <= 7)
      return uint32_t((2 * n + 1) / 3);
    return n - 3 < 16 ? uint32_t(n - 3) : 16;
  }

  // Command buffer

  TSoftwareCommandBuffer::~TSoftwareCommandBuffer()
  {
    // Pops from the back, so any remaining commands are destroyed newest first.
    while (FData.size() != 0)
      FData.pop_back();
  }

  void TSoftwareCommandBuffer::PushCommand(TAbstractDeferredCall* parCommand)
  {
    // Ownership is taken at once, so the command is freed by this scopedptr if the push throws
    // before the move.
    scopedptr<TAbstractDeferredCall> owned(parCommand);
    PushCommand(owned);
  }

  void TSoftwareCommandBuffer::PushCommand(scopedptr<TAbstractDeferredCall>& parCommand)
  {
    FData.push_back_default_construct_return_back() = std::move(parCommand);
  }

  void TSoftwareCommandBuffer::PushCommandBuffer(refptr<TSoftwareCommandBuffer>& parBuffer)
  {
    scopedptr<TAbstractDeferredCall> push(new TDeferredPushCommandBuffer(parBuffer));
    PushCommand(push);
  }

  // One stack

  TMultiThreadedLIFOForSCBS::~TMultiThreadedLIFOForSCBS()
  {
    // Commands still queued are owned by the stack and deleted here.
    while (TAbstractDeferredCall* call = TFifoStack_::Pop(FHead))
      delete call;
  }

  void TMultiThreadedLIFOForSCBS::PushSingleCommand(scopedptr<TAbstractDeferredCall>& parCommand) noexcept
  {
    // The stack takes the raw pointer and the scopedptr is left empty.
    TFifoStack_::Push(FHead, parCommand.release());
  }
  void TMultiThreadedLIFOForSCBS::PushSingleCommand(TAbstractDeferredCall* parCommand) noexcept { TFifoStack_::Push(FHead, parCommand); }

  bool TMultiThreadedLIFOForSCBS::PopCommandIFP(scopedptr<TAbstractDeferredCall>& outCommand) noexcept
  {
    TAbstractDeferredCall* call = TFifoStack_::Pop(FHead);
    if (call == nullptr)
      return false;
    outCommand.reset(call);
    return true;
  }

  TAbstractDeferredCall* TMultiThreadedLIFOForSCBS::PopRawIFP() noexcept { return TFifoStack_::Pop(FHead); }

  bool TMultiThreadedLIFOForSCBS::empty() const noexcept { return TFifoStack_::Empty(FHead); }

  void TMultiThreadedLIFOForSCBS::CheckEmpty()
  {
    // Detaches the whole list in one step, so concurrent pops see an empty stack while the report
    // is built. Workers that already hold a semaphore count for these entries spin or sleep in
    // PopAfterCount_ until PushChain returns them.
    TAbstractDeferredCall* taken = TFifoStack_::TakeAll(FHead);
    if (taken == nullptr)
      return;
    SleepMs_(1000);
    std::string text = "Remaining command in TMultiThreadedLIFOForSCBS when CheckEmpty\n";
    TAbstractDeferredCall* last = taken;
    // Walks the detached list by its FIFO links and tracks last, so PushChain can relink the whole
    // chain unchanged.
    for (TAbstractDeferredCall* call = taken; call != nullptr; call = DeferredCallDetail_::LoadLink(call->_NextValueForFifo))
    {
      last = call;
      TSoftwareCommandBufferCompletionPort* port = call->CompletionPort();
      char link[32];
      std::snprintf(link, sizeof(link), "%p", static_cast<void*>(DeferredCallDetail_::LoadLink(call->_NextValueForFifo)));
      text += "Call:\n    Completion port: ";
      text += call->FWritePort ? (port != nullptr && port->FDebugName != nullptr ? port->FDebugName : "") : "no completion port (wtf?)";
      text += "\n    DeferredCall: NoDebugNameInNoFrameProfiler\n    HasOnAfterEval: ";
      text += call->FOnAfterEval ? "1" : "0";
      text += "\n    KillInMainThread: ";
      text += call->FKillInMainThread ? "1" : "0";
      text += "\n    NextValueForFifo: ";
      text += link;
      text += "\n\n";
    }
    TKovDialogHelper(nullptr, 177, 1, 7, "Quit game ?", false)(text.c_str());
    // Left alone, not lost: back on the stack for whoever comes next.
    TFifoStack_::PushChain(FHead, taken, last);
  }

  // The eight stacks

  void TPrioritizedMultiThreadedLIFOForSCBS::PushSingleCommand(TAbstractDeferredCall* parCommand, TSCBSPriority parPriority, bool parWakeUp)
  {
    // Each pushed entry normally carries one semaphore count, which lets exactly one pop take it.
    FPerPriorityLIFO[PriorityStackIndex(parPriority)].PushSingleCommand(parCommand);
    if (parWakeUp)
      FSemaphore.Unlock(1);
  }

  void TPrioritizedMultiThreadedLIFOForSCBS::PushCommandBuffer(TSoftwareCommandBuffer& parBuffer, TSCBSPriority parPriority)
  {
    // An empty buffer pushes nothing and releases no count.
    const size_t n = parBuffer.FData.size();
    if (n == 0)
      return;
    TMultiThreadedLIFOForSCBS& stack = FPerPriorityLIFO[PriorityStackIndex(parPriority)];
    // In parallel mode each command becomes its own entry and n counts are released, so up to n
    // workers can run them at once.
    if (parBuffer.FExecutionType == TSoftwareCommandBuffer::PARALLEL_EXEC)
    {
      for (size_t i = 0; i < n; ++i)
        stack.PushSingleCommand(parBuffer.FData[i]);
      parBuffer.FData.clear();
      FSemaphore.Unlock(unsigned(n));
      return;
    }
    // In sequential mode the commands are chained through FOnAfterEval, so [A, B, C] becomes
    // A→B→C. The chain is pushed as one entry with one count and runs in order on one thread. Each
    // raw pointer is read before its slot is moved out, since the move empties the slot.
    scopedptr<TAbstractDeferredCall> first(std::move(parBuffer.FData[0]));
    TAbstractDeferredCall* previous = first.get();
    for (size_t i = 1; i < n; ++i)
    {
      TAbstractDeferredCall* current = parBuffer.FData[i].get();
      previous->FOnAfterEval = std::move(parBuffer.FData[i]);
      previous = current;
    }
    parBuffer.FData.clear();
    stack.PushSingleCommand(first);
    FSemaphore.Unlock(1);
  }

  TAbstractDeferredCall* TPrioritizedMultiThreadedLIFOForSCBS::PopAfterCount_(uint32_t& outPriority) noexcept
  {
    // A taken count means a command is there or on its way back: its pusher links
    // it before releasing the count, and a full-completion check that took it puts
    // it back after its report. A short wait is spun; a long one sleeps, since a
    // real-time worker spinning could keep the thread that puts it back off its core.
    for (uint32_t round = 0;; ++round)
    {
      // Stack 0 is scanned first, so lower indices are served first, and the index found is
      // reported as the priority.
      for (uint32_t i = 0; i < SCBS_PRIORITY_STACK_COUNT; ++i)
        if (TAbstractDeferredCall* call = FPerPriorityLIFO[i].PopRawIFP())
        {
          outPriority = i;
          return call;
        }
      if (round < SPIN_ROUNDS_BEFORE_SLEEP_)
        DeferredCallDetail_::CpuPause();
      else
        SleepMs_(1);
    }
  }

  void TPrioritizedMultiThreadedLIFOForSCBS::PopCommand(scopedptr<TAbstractDeferredCall>& outCommand, uint32_t& outPriority)
  {
    // Blocks until a count is available, then pops the entry that this count stands for.
    FSemaphore.Lock();
    outCommand.reset(PopAfterCount_(outPriority));
  }

  bool TPrioritizedMultiThreadedLIFOForSCBS::PopCommandIFP(scopedptr<TAbstractDeferredCall>& outCommand, uint32_t& outPriority)
  {
    // TimedLock(0) does not wait: without a count there is nothing to take.
    if (!FSemaphore.TimedLock(0))
    {
      outPriority = 0;
      return false;
    }
    outCommand.reset(PopAfterCount_(outPriority));
    return true;
  }

  bool TPrioritizedMultiThreadedLIFOForSCBS::PopCommandWithLowerPriorityValueIFP(scopedptr<TAbstractDeferredCall>& outCommand,
                                                                                 uint32_t parMaxPriorityValue, uint32_t& outPriority)
  {
    outPriority = 0;
    if (!FSemaphore.TimedLock(0))
      return false;
    // Clamps the scan to the last stack. A limit of 0 looks only at stack 0, and any limit past
    // the end scans them all.
    const uint32_t last = parMaxPriorityValue < SCBS_PRIORITY_STACK_COUNT - 1 ? parMaxPriorityValue : SCBS_PRIORITY_STACK_COUNT - 1;
    for (uint32_t i = 0; i <= last; ++i)
      if (TAbstractDeferredCall* call = FPerPriorityLIFO[i].PopRawIFP())
      {
        outCommand.reset(call);
        outPriority = i;
        return true;
      }
    // The queued entries lie only above the limit, so the count taken is given back and still
    // matches an entry another pop can take.
    FSemaphore.Unlock(1);
    return false;
  }

  // Checks each stack in turn, so under concurrent pushes or pops the answer is only a snapshot.
  bool TPrioritizedMultiThreadedLIFOForSCBS::empty() const noexcept
  {
    for (const TMultiThreadedLIFOForSCBS& stack : FPerPriorityLIFO)
      if (!stack.empty())
        return false;
    return true;
  }

  void TPrioritizedMultiThreadedLIFOForSCBS::CheckEmpty()
  {
    // Each stack reports its own leftovers and puts them back.
    for (TMultiThreadedLIFOForSCBS& stack : FPerPriorityLIFO)
      stack.CheckEmpty();
  }

  // Workers

  TSoftwareCommandBufferEvaluator_Thread::TSoftwareCommandBufferEvaluator_Thread(TSoftwareCommandBufferEvaluator& parEvaluator,
                                                                                 uint32_t parIndex, KovThreadPriority::Type parPriority)
    : TBasicThread(parPriority, 0x20000), FEvaluator(parEvaluator), FIndexInEvaluator(parIndex)
  {
  }

  void TSoftwareCommandBufferEvaluator_Thread::Loop() { FEvaluator._EvaluatorLoop(FIndexInEvaluator); }

  // Evaluator

  TSoftwareCommandBufferEvaluator::TSoftwareCommandBufferEvaluator(const char* parDebugName, bool parForceImmediateEvaluation,
                                                                   uint32_t parThreadCount, KovThreadPriority::Type parThreadPriority)
    : FForceImmediateEvaluation(parForceImmediateEvaluation), FDebugName(parDebugName)
  {
    // Immediate evaluation runs commands on the pushing thread, so no workers are made.
    if (FForceImmediateEvaluation)
      return;
    // At most 16 workers, whatever count is asked for.
    const uint32_t count = parThreadCount < 16 ? parThreadCount : 16;
    for (uint32_t i = 0; i < count; ++i)
      FThreads.push_back_default_construct_return_back().reset(new TSoftwareCommandBufferEvaluator_Thread(*this, i, parThreadPriority));
    // All thread objects are created first, then started one by one; started counts those that
    // have been started and registered.
    size_t started = 0;
    try
    {
      for (; started < count; ++started)
      {
        const std::string name = std::string(parDebugName != nullptr ? parDebugName : "") + "_" + std::to_string(started);
        FThreads[started]->AfterCreate(name.c_str());
        FThreadIdToIndex.insert({FThreads[started]->ThreadId(), uint32_t(started)});
      }
    }
    catch (...)
    {
      // On failure, the thread objects from index started onward are dropped, the rest are
      // stopped, and the exception is passed on.
      while (FThreads.size() > started)
        FThreads.pop_back();
      StopWorkers_();
      throw;
    }
    // Called only after every worker id is in the map.
    FThreadIdToIndex.freeze();
  }

  TSoftwareCommandBufferEvaluator::~TSoftwareCommandBufferEvaluator()
  {
    StopWorkers_();
  }

  void TSoftwareCommandBufferEvaluator::StopWorkers_()
  {
    // Set first, so workers discard whatever they pop from here on and helping threads stop taking
    // commands.
    FTerminationAsked.exchange(true);
    const uint32_t workers = uint32_t(FThreads.size());
    // A worker that has not reached its loop yet would miss its exit command.
    while (FStartedWorkerCount.load() < workers)
      SleepMs_(1);
    // One exit command per worker. Only a worker leaves on one (a thread helping
    // while it waits puts an exit command back), so each worker takes exactly one.
    if (workers != 0)
    {
      // The main thread waits without working; other threads may help evaluate while they wait.
      TSoftwareCommandBufferCompletionPort port(this, GetCurrentThreadIdFromTls(), "ThreadTermination", TSoftwareCommandBufferCompletionPortTimeout{30000},
                                                IsMainThread_() ? TSoftwareCommandBufferCompletionPort::DONT_WORK_WHILE_WAITING
                                                                : TSoftwareCommandBufferCompletionPort::WORK_WHILE_WAITING,
                                                TSoftwareCommandBufferCompletionPort::DONT_REQUIRE_DETERMINISM, nullptr);
      refptr<TSoftwareCommandBufferWritePort> writePort = port.IssueNewWritePort(SCBS_BASELINE_PRIORITY);
      for (uint32_t i = 0; i < workers; ++i)
        writePort->PushSingleCommand(MakeDeferredFunctionCall("ThreadExit", &PipoFuncForThreadExit), SCBS_UNDEFINED_PRIORITY);
      // Releases the write port before the completion port leaves scope.
      writePort = nullptr;
    }
    // Waits until every worker has taken its exit command and left its loop.
    while (FExitedWorkerCount.load() < workers)
      SleepMs_(1);
    // Also waits for threads inside EvalOneCommand_ReturnIfEmpty, which count themselves active
    // while they help.
    while (FActiveThreadCount.load() != 0)
      SleepMs_(1);
    for (size_t i = 0; i < FThreads.size(); ++i)
      FThreads[i]->Terminate();
    // The map and the thread objects are emptied, so a later call finds no workers and passes
    // straight through its waits.
    FThreadIdToIndex.clear();
    while (FThreads.size() != 0)
      FThreads.pop_back();
  }

  void TSoftwareCommandBufferEvaluator::_EvaluatorLoop(uint32_t)
  {
    // Counted active before it counts as started, so once StopWorkers_ sees every worker started,
    // each one is already counted active.
    FActiveThreadCount.fetch_add(1);
    (void)GetThreadLocalSoftwareCommandBufferSystemData();
    FStartedWorkerCount.fetch_add(1);
    for (;;)
    {
      // One blocking wait, then the inner loop keeps popping for as long as more counts can be
      // taken without waiting.
      FCommands.FSemaphore.Lock();
      do
      {
        uint32_t priority = 0;
        scopedptr<TAbstractDeferredCall> command(FCommands.PopAfterCount_(priority));
        if (FTerminationAsked.load())
        {
          // Shutting down: nothing more runs; a worker leaves on its exit command.
          const bool isExit = IsExitCommand_(command.get());
          command.reset();
          // Drops any write port still installed on this thread.
          tThreadData_.CurrentWritePort = nullptr;
          if (isExit)
          {
            FActiveThreadCount.fetch_sub(1);
            FExitedWorkerCount.fetch_add(1);
            return;
          }
          // Any command other than an exit command is dropped unrun, and the loop goes on while
          // counts remain.
          continue;
        }
        EvalChainOnWorker_(command);
      } while (FCommands.FSemaphore.TimedLock(0));
    }
  }

  void TSoftwareCommandBufferEvaluator::EvalChainOnWorker_(scopedptr<TAbstractDeferredCall>& parCommand)
  {
    TThreadLocalSoftwareCommandBufferSystemData& data = tThreadData_;
    // The command's write port moves into this thread's data, so commands pushed while the chain
    // runs go through that port. It stays installed for the whole chain and is dropped afterwards.
    parCommand->_StealWritePort(data.CurrentWritePort);
    EnsureThreadFPUInCorrectState(true);
    EvalChainFrom_(parCommand);
    data.CurrentWritePort = nullptr;
  }

  void TSoftwareCommandBufferEvaluator::DisposeEvaluated_(scopedptr<TAbstractDeferredCall>& parCommand)
  {
    // Commands flagged FKillInMainThread are not destroyed here. They are queued in the trash can,
    // which the flush methods empty on the main thread.
    if (parCommand->FKillInMainThread)
      PushInMainThreadTrashCan_StealPtr(parCommand);
    else
      parCommand.reset();
  }

  void TSoftwareCommandBufferEvaluator::EvalChainFrom_(scopedptr<TAbstractDeferredCall>& parCommand)
  {
    scopedptr<TAbstractDeferredCall> command(std::move(parCommand));
    while (command)
    {
      EvalAndLogCommand(command.get(), 0);
      // The successor is detached before disposal, because disposal destroys or hands off the
      // command that holds it.
      scopedptr<TAbstractDeferredCall> next(std::move(command->FOnAfterEval));
      DisposeEvaluated_(command);
      command = std::move(next);
    }
  }

  void TSoftwareCommandBufferEvaluator::EvalAndLogCommandAndFullAfterEvalChain(scopedptr<TAbstractDeferredCall>& parCommand, uint32_t)
  {
    TThreadLocalSoftwareCommandBufferSystemData& data = tThreadData_;
    // Saves the thread's current write port and puts it back on every way out, so this can run
    // nested inside another evaluation on the same thread.
    TRestoreWritePort_ restore{data, std::move(data.CurrentWritePort)};
    scopedptr<TAbstractDeferredCall> command(std::move(parCommand));
    // A null command returns at once, and the saved port is still restored.
    if (!command)
      return;
    command->_StealWritePort(data.CurrentWritePort);
    EvalChainFrom_(command);
  }

  void TSoftwareCommandBufferEvaluator::EvalAndLogCommand(TAbstractDeferredCall* parCommand, uint32_t)
  {
    // Links an entry onto this thread's call stack for the duration of the call. Its destructor
    // unlinks it even when an exception leaves.
    TSCBSCallStackEntry entry(tThreadData_, parCommand);
    try
    {
      parCommand->VirtualEvalNow(this);
    }
    catch (const std::exception& e)
    {
      // Reports through an assertion and a dialog, then rethrows, so the caller still receives the
      // exception.
      AssertFinalFailed(SCBS_SOURCE_, 552, "false", e.what(), false);
      TKovDialogHelper(nullptr, 554, 1, 7, "Quit game ?", false)("Le EvalNow de la commande \"%1\" a jeté une exception!\n%2\n%3",
                                                                  "NoDebugNameInNoFrameProfiler", e.what(), "");
      throw;
    }
    catch (...)
    {
      AssertFinalFailed(SCBS_SOURCE_, 559, "false", "...", false);
      TKovDialogHelper(nullptr, 561, 1, 7, "Quit game ?", false)("Le EvalNow de la commande \"%1\" a jeté une exception!\n%2",
                                                                  "NoDebugNameInNoFrameProfiler", "");
      throw;
    }
  }

  // Returns true when nothing was run: immediate mode, shutdown, or no entry at or below the given
  // priority value. Runs at most one command.
  bool TSoftwareCommandBufferEvaluator::EvalOneCommand_ReturnIfEmpty(uint32_t parMaxPriorityValue)
  {
    // Once shut-down began the exit commands are for the workers.
    if (FForceImmediateEvaluation || FTerminationAsked.load())
      return true;
    // Counted active so that StopWorkers_ waits for this helper; the guard removes the count on
    // every return.
    FActiveThreadCount.fetch_add(1);
    struct TLeave_
    {
      std::atomic<uint32_t>& FCount;
      ~TLeave_() { FCount.fetch_sub(1); }
    } leave{FActiveThreadCount};
    uint32_t priority = 0;
    scopedptr<TAbstractDeferredCall> command;
    if (!FCommands.PopCommandWithLowerPriorityValueIFP(command, parMaxPriorityValue, priority))
      return true;
    // Exit commands belong to workers, so this one goes back with its count restored and the
    // caller is told nothing was done.
    if (IsExitCommand_(command.get()))
    {
      FCommands.PushSingleCommand(command.release(), TSCBSPriority{priority}, true);
      return true;
    }
    TThreadLocalSoftwareCommandBufferSystemData& data = tThreadData_;
    TRestoreWritePort_ restore{data, std::move(data.CurrentWritePort)};
    command->_StealWritePort(data.CurrentWritePort);
    EvalAndLogCommand(command.get(), priority);
    scopedptr<TAbstractDeferredCall> next(std::move(command->FOnAfterEval));
    DisposeEvaluated_(command);
    if (next)
    {
      // The rest of the chain goes back to the queue under the same write port.
      next->FWritePort = std::move(data.CurrentWritePort);
      // Only the head of a chain runs here. With A→B→C, A runs and B→C is requeued at the same
      // index with a new count.
      FCommands.PushSingleCommand(next.release(), TSCBSPriority{priority}, true);
    }
    else
      data.CurrentWritePort = nullptr;
    return false;
  }

  void TSoftwareCommandBufferEvaluator::_PushSingleCommand(scopedptr<TAbstractDeferredCall>& parCommand, TSCBSPriority parPriority)
  {
    // Immediate mode evaluates the command and its whole chain on the calling thread before
    // returning.
    if (FForceImmediateEvaluation)
    {
      EvalAndLogCommandAndFullAfterEvalChain(parCommand);
      return;
    }
    FCommands.PushSingleCommand(parCommand.release(), parPriority, true);
  }

  void TSoftwareCommandBufferEvaluator::_PushCommandBuffer(PSoftwareCommandBuffer& parBuffer, TSCBSPriority parPriority)
  {
    // A null buffer is ignored.
    if (!parBuffer)
      return;
    if (FForceImmediateEvaluation)
    {
      ImmediateEvalCommandBuffer(parBuffer);
      return;
    }
    FCommands.PushCommandBuffer(*parBuffer, parPriority);
    // The buffer's commands have already been moved out, so the caller's reference is released.
    parBuffer = nullptr;
  }

  void TSoftwareCommandBufferEvaluator::ImmediateEvalCommandBuffer(PSoftwareCommandBuffer& parBuffer)
  {
    // Takes over the caller's reference, so the buffer is released on return. Its entries are only
    // moved from, not popped.
    PSoftwareCommandBuffer buffer(std::move(parBuffer));
    if (!buffer)
      return;
    // Entries run in order, each with its full FOnAfterEval chain before the next one starts.
    for (size_t i = 0; i < buffer->FData.size(); ++i)
      EvalAndLogCommandAndFullAfterEvalChain(buffer->FData[i]);
  }

  void TSoftwareCommandBufferEvaluator::PushSingleCommandWaitForCompletion(scopedptr<TAbstractDeferredCall>& parCommand, TSCBSPriority parPriority)
  {
    if (FForceImmediateEvaluation)
    {
      EvalAndLogCommandAndFullAfterEvalChain(parCommand);
      return;
    }
    // The main thread waits without helping; other threads may evaluate commands while they wait.
    // The write port carries parPriority and is released before the completion port leaves scope.
    TSoftwareCommandBufferCompletionPort port(this, GetCurrentThreadIdFromTls(), "Port for PushCommandBufferWaitForCompletion",
                                              TSoftwareCommandBufferCompletionPortTimeout{30000},
                                              IsMainThread_() ? TSoftwareCommandBufferCompletionPort::DONT_WORK_WHILE_WAITING
                                                              : TSoftwareCommandBufferCompletionPort::WORK_WHILE_WAITING,
                                              TSoftwareCommandBufferCompletionPort::DONT_REQUIRE_DETERMINISM, nullptr);
    refptr<TSoftwareCommandBufferWritePort> writePort = port.IssueNewWritePort(parPriority);
    writePort->PushSingleCommand(parCommand, SCBS_UNDEFINED_PRIORITY);
    writePort = nullptr;
  }

  void TSoftwareCommandBufferEvaluator::PushCommandBufferWaitForCompletion(PSoftwareCommandBuffer& parBuffer, TSCBSPriority parPriority)
  {
    if (FForceImmediateEvaluation)
    {
      ImmediateEvalCommandBuffer(parBuffer);
      return;
    }
    TSoftwareCommandBufferCompletionPort port(this, GetCurrentThreadIdFromTls(), "Port for PushCommandBufferWaitForCompletion",
                                              TSoftwareCommandBufferCompletionPortTimeout{30000},
                                              IsMainThread_() ? TSoftwareCommandBufferCompletionPort::DONT_WORK_WHILE_WAITING
                                                              : TSoftwareCommandBufferCompletionPort::WORK_WHILE_WAITING,
                                              TSoftwareCommandBufferCompletionPort::DONT_REQUIRE_DETERMINISM, nullptr);
    refptr<TSoftwareCommandBufferWritePort> writePort = port.IssueNewWritePort(parPriority);
    writePort->PushCommandBuffer(parBuffer, SCBS_UNDEFINED_PRIORITY);
    writePort = nullptr;
  }

  void TSoftwareCommandBufferEvaluator::PushInMainThreadTrashCan_StealPtr(scopedptr<TAbstractDeferredCall>& parCommand)
  {
    // The trash can takes the command, leaving parCommand empty.
    FCurrentMainThreadTrashCan.push(parCommand);
  }

  // Destroys every command queued for destruction on the main thread; the caller must be on that
  // thread.
  void TSoftwareCommandBufferEvaluator::FlushMainThreadTrashCanAssumeMainThread() { FCurrentMainThreadTrashCan.DestroyAll(); }

  void TSoftwareCommandBufferEvaluator::FlushMainThreadTrashCanIfInMainThread()
  {
    if (IsMainThread_())
      FlushMainThreadTrashCanAssumeMainThread();
  }

  void TSoftwareCommandBufferEvaluator::EvalMainThreadEvalList()
  {
    TAbstractDeferredCallThreadSafeStack taken;
    // Moves the current list out first, so commands added while these run wait for the next call,
    // and the local list can be popped without atomics.
    taken.StealDataFrom(FCurrentMainThreadEvalList);
    scopedptr<TAbstractDeferredCall> command;
    while (taken.NonAtomicPopIFP(command))
      EvalAndLogCommandAndFullAfterEvalChain(command);
  }

  void TSoftwareCommandBufferEvaluator::WaitForFullCompletion()
  {
    if (FForceImmediateEvaluation)
      return;
    // Flushes before and after the leftover check, so commands disposed into the trash can by then
    // are destroyed too.
    FlushMainThreadTrashCanIfInMainThread();
    // Does not wait for workers: it reports any commands still queued and puts them back.
    FCommands.CheckEmpty();
    FlushMainThreadTrashCanIfInMainThread();
  }

  uint32_t TSoftwareCommandBufferEvaluator::IndexFromThreadId(TThreadId parId) const
  {
    auto it = FThreadIdToIndex.find(parId);
    // Threads that are not workers get 0xFFFFFFFF.
    return it != FThreadIdToIndex.end() ? it->second : 0xFFFFFFFFu;
  }

  // Per-thread data

  TThreadLocalSoftwareCommandBufferSystemData& GetThreadLocalSoftwareCommandBufferSystemData() { return tThreadData_; }
  refptr<TSoftwareCommandBufferWritePort>* GetThreadLocalWritePortPointer() { return &tThreadData_.CurrentWritePort; }

  TSCBSPriority CurrentCompletionPortPriority(TSCBSPriority parFallback)
  {
    TSoftwareCommandBufferWritePort* writePort = tThreadData_.CurrentWritePort.get();
    // No write port, or a write port without a completion port, yields the fallback.
    if (writePort == nullptr || !writePort->FCompletionPort)
      return parFallback;
    return writePort->FCompletionPort->Priority();
  }

  void DestroyThreadLocalSoftwareCommandBufferSystemData()
  {
    // Releases only the calling thread's write port and call-stack head; other threads' data is
    // untouched.
    tThreadData_.CurrentWritePort = nullptr;
    tThreadData_.CallStack = nullptr;
  }

  void PipoFuncForThreadExit() {}

  TSCBSCallStackEntry::TSCBSCallStackEntry(TThreadLocalSoftwareCommandBufferSystemData& parData, TAbstractDeferredCall* parCall)
    : FThreadLocalData(parData), FFather(parData.CallStack.get()), FCurrentDeferredCall(parCall)
  {
    // Becomes the top of the thread's call stack. Entries must end in reverse order of creation,
    // as scoped objects do.
    parData.CallStack = this;
  }

  TSCBSCallStackEntry::~TSCBSCallStackEntry()
  {
    // Frees the generator made lazily for this entry, then restores the parent as the top.
    delete FRandomInfos;
    FThreadLocalData.CallStack = FFather;
  }

  uint32_t InvokePathHash(const TDeterministicSCBSInvokePath& parPath) noexcept
  {
    // Hashes each value as four bytes, low byte first, with h = h*33 + byte, wrapping modulo 2^32.
    // An empty path gives 5381; the path {1} gives 2086509542.
    uint32_t h = 5381;
    for (uint32_t v : parPath.FData)
      for (int b = 0; b < 4; ++b)
        h = h * 33 + ((v >> (8 * b)) & 0xFFu);
    return h;
  }

  void SeedDeterministicRandom(TPseudoRandomNumberGenerator& parGenerator, uint64_t parSeed) noexcept
  {
    // Each state is nonzero: X in 1..30268, Y in 1..30306, Z in 1..30322. 917302008 is
    // 30268*30306, so Z takes the seed's next digit in that mixed radix. Seed 0 gives (1,1,1);
    // seed 30268 gives (1,2,1).
    parGenerator.FStateX = uint32_t(parSeed % 30268 + 1);
    parGenerator.FStateY = uint32_t((parSeed / 30268) % 30306 + 1);
    parGenerator.FStateZ = uint32_t((parSeed / 917302008ull) % 30322 + 1);
  }

  TPseudoRandomNumberGenerator& TSCBSCallStackEntry::ThreadLocalDeterministicRandom()
  {
    if (FRandomInfos == nullptr)
    {
      // Seeded once per entry from FInvokeId plus the hash of the running call's invoke path. The
      // same id and path give the same sequence, whichever thread runs the call.
      uint64_t seed = FInvokeId;
      if (FCurrentDeferredCall != nullptr)
        seed += InvokePathHash(FCurrentDeferredCall->FInvokePath);
      FRandomInfos = new TDeterministicRandomInfos;
      SeedDeterministicRandom(FRandomInfos->RandomGenerator, seed);
    }
    return FRandomInfos->RandomGenerator;
  }

  // Global evaluators

  TSCBEvaluatorMultiThread::TSCBEvaluatorMultiThread(bool parForceImmediateEvaluation)
    : TSoftwareCommandBufferEvaluator("MTSCBS", parForceImmediateEvaluation,
                                      SCBSWorkerCountForLogicalCores(RetrieveLogicalCoreCountEnabledForProcess()), KovThreadPriority::Higher)
  {
  }
  TSCBEvaluatorMultiThread::~TSCBEvaluatorMultiThread() {}

  // Always immediate, with no workers.
  TSCBEvaluatorImmediate::TSCBEvaluatorImmediate() : TSoftwareCommandBufferEvaluator("IMMSCBS", true, 0, KovThreadPriority::High) {}
  TSCBEvaluatorImmediate::~TSCBEvaluatorImmediate() {}

  void TGlobalSoftwareCommandBufferEvaluator_CreateSingletonInstance(bool parForceImmediateEvaluation)
  {
    // Both evaluators are created, even when the multi-threaded one is itself forced to be
    // immediate.
    new TSCBEvaluatorMultiThread(parForceImmediateEvaluation);
    new TSCBEvaluatorImmediate();
  }

  void TGlobalSoftwareCommandBufferEvaluator_DestroySingletonInstance()
  {
    // The calling thread's write port is dropped before either evaluator is destroyed.
    DestroyThreadLocalSoftwareCommandBufferSystemData();
    TSCBEvaluatorMultiThread::Destroy();
    TSCBEvaluatorImmediate::Destroy();
  }

  TSoftwareCommandBufferEvaluator* GetSoftwareCommandBufferSystemEvaluatorSingleton(bool parMultiThread)
  {
    if (parMultiThread)
      return TSCBEvaluatorMultiThread::InstanceIFP();
    return TSCBEvaluatorImmediate::InstanceIFP();
  }

  void GlobalSoftwareCommandBufferEvaluator_OnQuit()
  {
    // Either evaluator may be missing, and null ones are skipped. The trash can is flushed without
    // checking which thread is calling.
    for (TSoftwareCommandBufferEvaluator* evaluator : {GetSoftwareCommandBufferSystemEvaluatorSingleton(true), GetSoftwareCommandBufferSystemEvaluatorSingleton(false)})
      if (evaluator != nullptr)
      {
        evaluator->FlushMainThreadTrashCanAssumeMainThread();
        evaluator->WaitForFullCompletion();
      }
  }

  void GlobalSoftwareCommandBufferEvaluator_WaitForFullCompletion()
  {
    for (TSoftwareCommandBufferEvaluator* evaluator : {GetSoftwareCommandBufferSystemEvaluatorSingleton(true), GetSoftwareCommandBufferSystemEvaluatorSingleton(false)})
      if (evaluator != nullptr)
        evaluator->WaitForFullCompletion();
  }
}
