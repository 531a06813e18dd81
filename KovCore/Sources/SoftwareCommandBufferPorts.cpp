/*
 * Connects producers of deferred calls to an evaluator through write ports and completion ports. A
 * completion port tracks one group of work, and IssueNewWritePort builds the group's write port
 * inside the completion port's own storage, marking the group busy. Commands pushed through the
 * write port go to the evaluator's queue, run at once when the evaluator is forced immediate, or
 * go to owner-thread lists that the owner drains while it waits. When the last reference to the
 * write port goes, commands deferred to the next phase are pushed first. Otherwise the write port
 * is destroyed, waiters are woken and the optional completion command is queued. WaitForCompletion
 * blocks until that point.
 */
#include "KovCore/Headers/SoftwareCommandBufferPorts.h"

#include <new>

#include "KovCore/Headers/Sorting3.h"
#include "KovCore/Headers/ThreadIdFuncs.h"

namespace Kovan
{
  namespace
  {
    // Both helpers compare against the thread id cached in thread-local storage.
    bool IsCurrentThread_(TThreadId parId) { return GetCurrentThreadIdFromTls() == parId; }
    bool IsMainThread_() { return GetCurrentThreadIdFromTls() == SMainThreadId; }

    // Runs a chain with no job system around it.
    void RunChainWithoutEvaluator_(scopedptr<TAbstractDeferredCall>& parCommand)
    {
      // Each command's successor is detached before the next assignment destroys the command, so a
      // chain A→B→C runs A, B, C in that order and each is freed after it runs.
      scopedptr<TAbstractDeferredCall> command(std::move(parCommand));
      while (command)
      {
        command->VirtualEvalNow(nullptr);
        scopedptr<TAbstractDeferredCall> next(std::move(command->FOnAfterEval));
        command = std::move(next);
      }
    }
  }

  // Write port

  refptr<TSoftwareCommandBufferWritePort> TSoftwareCommandBufferWritePort::CreateWithSingleUseAutoSuicideCompletionPort(
    TSoftwareCommandBufferEvaluator* parEvaluator, TThreadId parOwnerThreadId, const char* parDebugName, bool parIsDeterministic,
    TSoftwareCommandBufferCompletionPortTimeout parTimeoutMillisec, TSCBSPriority parPriority,
    TSoftwareCommandBufferCompletionPort* parCompletionPortForOwnerThreadCommandForwarding)
  {
    // This constructor marks the port single-use; the only reference handed out here is the
    // returned write port.
    TSoftwareCommandBufferCompletionPort* port = new TSoftwareCommandBufferCompletionPort(
      parEvaluator, parOwnerThreadId, parDebugName, parIsDeterministic, parTimeoutMillisec, parCompletionPortForOwnerThreadCommandForwarding);
    return port->IssueNewWritePort(parPriority);
  }

  // The completion command is swapped out of parWhatToRunOnCompletion, so the caller's pointer
  // ends up empty, since a new port holds none.
  refptr<TSoftwareCommandBufferWritePort> TSoftwareCommandBufferWritePort::CreateWithSingleUseAutoSuicideCompletionPort(
    TSoftwareCommandBufferEvaluator* parEvaluator, TThreadId parOwnerThreadId, const char* parDebugName,
    scopedptr<TAbstractDeferredCall>& parWhatToRunOnCompletion, bool parIsDeterministic, TSoftwareCommandBufferCompletionPortTimeout parTimeoutMillisec,
    TSCBSPriority parPriority, TSoftwareCommandBufferCompletionPort* parCompletionPortForOwnerThreadCommandForwarding)
  {
    TSoftwareCommandBufferCompletionPort* port = new TSoftwareCommandBufferCompletionPort(
      parEvaluator, parOwnerThreadId, parDebugName, parIsDeterministic, parTimeoutMillisec, parCompletionPortForOwnerThreadCommandForwarding);
    return port->IssueNewWritePort(parWhatToRunOnCompletion, parPriority);
  }

  TThreadId TSoftwareCommandBufferWritePort::OwnerThread() const { return FCompletionPort->FOwnerThread; }
  TSoftwareCommandBufferEvaluator* TSoftwareCommandBufferWritePort::Evaluator() const { return FCompletionPort->FEvaluator; }

  // Returns null on a thread with no current write port.
  TSoftwareCommandBufferWritePort* TSoftwareCommandBufferWritePort::CurrentWritePort()
  {
    return GetThreadLocalSoftwareCommandBufferSystemData().CurrentWritePort.get();
  }

  // Takes ownership in both branches. A forced-immediate evaluator runs the command and its whole
  // after-eval chain on this thread; otherwise the command is queued, at the port's priority when
  // none is given.
  void TSoftwareCommandBufferWritePort::PushOne_(TAbstractDeferredCall* parCommand, TSCBSPriority parPriority)
  {
    TSoftwareCommandBufferCompletionPort* port = FCompletionPort.get();
    TSoftwareCommandBufferEvaluator* evaluator = port->FEvaluator;
    if (evaluator->IsForcedImmediate())
    {
      scopedptr<TAbstractDeferredCall> command(parCommand);
      evaluator->EvalAndLogCommandAndFullAfterEvalChain(command);
      return;
    }
    const TSCBSPriority priority = parPriority == SCBS_UNDEFINED_PRIORITY ? port->Priority() : parPriority;
    evaluator->FCommands.PushSingleCommand(parCommand, priority, true);
  }

  // A null command is ignored. Deterministic ports get an invoke path before the command is bound
  // to this write port and handed on.
  void TSoftwareCommandBufferWritePort::PushSingleCommand(scopedptr<TAbstractDeferredCall>& parCommand, TSCBSPriority parPriority)
  {
    if (!parCommand)
      return;
    if (FCompletionPort->FIsDeterministic)
      parCommand->GenerateInvokePathIFN();
    parCommand->SetWritePortOnce(this);
    PushOne_(parCommand.release(), parPriority);
  }

  // Takes ownership of the raw pointer, including when the push ignores it.
  void TSoftwareCommandBufferWritePort::PushSingleCommand(TAbstractDeferredCall* parCommand, TSCBSPriority parPriority)
  {
    scopedptr<TAbstractDeferredCall> command(parCommand);
    PushSingleCommand(command, parPriority);
  }

  // The caller's buffer is taken even when it is empty. In immediate mode only the first command
  // is bound to this port, then every command runs in buffer order. When queued, a parallel buffer
  // binds every command and any other type binds only the first.
  void TSoftwareCommandBufferWritePort::PushCommandBuffer(PSoftwareCommandBuffer& parBuffer, TSCBSPriority parPriority)
  {
    PSoftwareCommandBuffer buffer(std::move(parBuffer));
    if (!buffer || buffer->FData.size() == 0)
      return;
    TSoftwareCommandBufferCompletionPort* port = FCompletionPort.get();
    auto& commands = buffer->FData;
    if (port->FIsDeterministic)
      for (size_t i = 0; i < commands.size(); ++i)
        commands[i]->GenerateInvokePathIFN();
    TSoftwareCommandBufferEvaluator* evaluator = port->FEvaluator;
    if (evaluator->IsForcedImmediate())
    {
      commands[0]->SetWritePortOnce(this);
      for (size_t i = 0; i < commands.size(); ++i)
        evaluator->EvalAndLogCommandAndFullAfterEvalChain(commands[i]);
      return;
    }
    const TSCBSPriority priority = parPriority == SCBS_UNDEFINED_PRIORITY ? port->Priority() : parPriority;
    if (buffer->FExecutionType == TSoftwareCommandBuffer::PARALLEL_EXEC)
      for (size_t i = 0; i < commands.size(); ++i)
        commands[i]->SetWritePortOnce(this);
    else
      commands[0]->SetWritePortOnce(this);
    evaluator->FCommands.PushCommandBuffer(*buffer, priority);
  }

  // The hint of 1 gives a chunk of 1/(n+1) = 0, raised to 1, so every push wakes the owner.
  void TSoftwareCommandBufferWritePort::PushCommandBuffer(bool parOnlyInOwnerThread, PSoftwareCommandBuffer& parBuffer, TSCBSPriority parPriority)
  {
    if (parOnlyInOwnerThread)
      PushCommandBufferToOwnerThreadEagerEval(parBuffer, 1);
    else
      PushCommandBuffer(parBuffer, parPriority);
  }

  void TSoftwareCommandBufferWritePort::PushSingleCommand(bool parOnlyInOwnerThread, scopedptr<TAbstractDeferredCall>& parCommand,
                                                         TSCBSPriority parPriority)
  {
    if (parOnlyInOwnerThread)
      PushSingleCommandToOwnerThreadEagerEval(parCommand, 1);
    else
      PushSingleCommand(parCommand, parPriority);
  }

  void TSoftwareCommandBufferWritePort::PushSingleCommand(bool parOnlyInOwnerThread, TAbstractDeferredCall* parCommand, TSCBSPriority parPriority)
  {
    scopedptr<TAbstractDeferredCall> command(parCommand);
    PushSingleCommand(parOnlyInOwnerThread, command, parPriority);
  }

  // On the owner thread the command runs now; elsewhere it goes to the eager list at the end of
  // the forwarding chain.
  void TSoftwareCommandBufferWritePort::PushSingleCommandToOwnerThreadEagerEval(scopedptr<TAbstractDeferredCall>& parCommand,
                                                                               uint32_t parHintChunkPushToOwnerThreadSize)
  {
    TSoftwareCommandBufferCompletionPort* port = FCompletionPort.get();
    if (IsCurrentThread_(port->FOwnerThread))
      port->FEvaluator->EvalAndLogCommandAndFullAfterEvalChain(parCommand);
    else
      port->PushInOwnerThreadEagerEvalList_StealPtr(parCommand, parHintChunkPushToOwnerThreadSize);
  }

  // The chunk scales the hint to the buffer size. A hint of 64 with 7 commands gives 64/8 = 8
  // pending commands before a busy owner is woken.
  void TSoftwareCommandBufferWritePort::PushCommandBufferToOwnerThreadEagerEval(PSoftwareCommandBuffer& parBuffer, uint32_t parHintChunkPushToOwnerThreadSize)
  {
    PSoftwareCommandBuffer buffer(std::move(parBuffer));
    if (!buffer || buffer->FData.size() == 0)
      return;
    TSoftwareCommandBufferCompletionPort* port = FCompletionPort.get();
    auto& commands = buffer->FData;
    const size_t n = commands.size();
    if (IsCurrentThread_(port->FOwnerThread))
    {
      for (size_t i = 0; i < n; ++i)
        port->FEvaluator->EvalAndLogCommandAndFullAfterEvalChain(commands[i]);
      return;
    }
    const uint32_t chunk = TSoftwareCommandBufferCompletionPort::OwnerThreadEagerChunk(parHintChunkPushToOwnerThreadSize, n);
    // Last first: the owner takes its list newest first, so it runs them in buffer order.
    for (size_t i = n; i-- > 0;)
    {
      if (IsCurrentThread_(port->FOwnerThread))
        port->FEvaluator->EvalAndLogCommandAndFullAfterEvalChain(commands[i]);
      else
        port->PushInOwnerThreadEagerEvalList_StealPtr(commands[i], chunk);
    }
  }

  // Held until the last reference to this write port goes, when OnLastRelease_ pushes it into the
  // group. Null is ignored.
  void TSoftwareCommandBufferWritePort::PushSingleCommandToRunOnNextPhase(scopedptr<TAbstractDeferredCall>& parCommand)
  {
    if (parCommand)
      FCommandsToPushAfterCurrentPhaseTermination.push(parCommand);
  }

  // The whole buffer becomes one deferred command that pushes it when run.
  void TSoftwareCommandBufferWritePort::PushCommandBufferToRunOnNextPhase(PSoftwareCommandBuffer& parBuffer)
  {
    PSoftwareCommandBuffer buffer(std::move(parBuffer));
    if (!buffer || buffer->FData.size() == 0)
      return;
    scopedptr<TAbstractDeferredCall> push(new TDeferredPushCommandBuffer(buffer));
    FCommandsToPushAfterCurrentPhaseTermination.push(push);
  }

  // Chooses the port of the completion command when it has one, otherwise this port. It then
  // follows forwarding to the final port, whose owner drains the list after its wait.
  void TSoftwareCommandBufferWritePort::PushSingleCommandToOwnerThreadAfterWaitForCompletion(scopedptr<TAbstractDeferredCall>& parCommand)
  {
    if (!parCommand)
      return;
    TSoftwareCommandBufferCompletionPort* port = FCompletionPort.get();
    if (port->FIsDeterministic)
      parCommand->GenerateInvokePathIFN();
    TSoftwareCommandBufferCompletionPort* target = port;
    if (port->FWhatToRunOnCompletion && port->FWhatToRunOnCompletion->CompletionPort() != nullptr)
      target = port->FWhatToRunOnCompletion->CompletionPort();
    target->ForwardTarget_()->FOwnerThreadAfterCompletionEvalList.push(parCommand);
  }

  // The hold is taken before the caller's reference is dropped, because that drop can complete and
  // delete a single-use port before the wait runs.
  void TSoftwareCommandBufferWritePort::ReleaseAndWaitForCompletion(refptr<TSoftwareCommandBufferWritePort>& parWritePort)
  {
    TSoftwareCommandBufferCompletionPort* port = parWritePort->FCompletionPort.get();
    refptr<TSoftwareCommandBufferCompletionPort> hold;
    if (port->FSingleUseAutoSuicide)
      hold = port;
    parWritePort = nullptr;
    port->WaitForCompletion(false);
  }

  void TSoftwareCommandBufferWritePort::ReleaseAndWaitForCompletionIFN(refptr<TSoftwareCommandBufferWritePort>& parWritePort)
  {
    if (parWritePort)
      ReleaseAndWaitForCompletion(parWritePort);
  }

  // The reference count hands over a const pointer; the release path needs to modify the port.
  void TSoftwareCommandBufferWritePort::on_refptr_release_reached_zero(const TSoftwareCommandBufferWritePort* parWritePort)
  {
    const_cast<TSoftwareCommandBufferWritePort*>(parWritePort)->OnLastRelease_();
  }

  void TSoftwareCommandBufferWritePort::OnLastRelease_()
  {
    if (!FCommandsToPushAfterCurrentPhaseTermination.empty())
    {
      // The next phase joins the same group; dropping this reference comes back
      // here once those commands are done.
      refptr<TSoftwareCommandBufferWritePort> self(this);
      // Stealing into a local stack leaves the member list empty, so next-phase commands added
      // while these run wait for a later round.
      TAbstractDeferredCallThreadSafeStack phase;
      phase.StealDataFrom(FCommandsToPushAfterCurrentPhaseTermination);
      scopedptr<TAbstractDeferredCall> command;
      while (phase.NonAtomicPopIFP(command))
        PushSingleCommand(command, SCBS_UNDEFINED_PRIORITY);
      return;
    }
    // Clearing the alive bit and the links first, then copying out the priority, evaluator and
    // completion command, keeps every later step off this object, which is destroyed next.
    TSoftwareCommandBufferCompletionPort* port = FCompletionPort.get();
    port->FWritePort = nullptr;
    port->FState.fetch_and(~uint32_t(TSoftwareCommandBufferCompletionPort::MASK_WRITEPORT_ALIVE));
    FCompletionPort = nullptr;
    const TSCBSPriority priority = port->Priority();
    TSoftwareCommandBufferEvaluator* evaluator = port->FEvaluator;
    scopedptr<TAbstractDeferredCall> onCompletion(std::move(port->FWhatToRunOnCompletion));
    // The write port lives inside its completion port, which may go in OnFinalCompletion.
    this->~TSoftwareCommandBufferWritePort();
    // Waiters are woken before the completion command is queued, so a waiter can return before
    // that command has run.
    port->OnFinalCompletion();
    if (!onCompletion)
      return;
    if (evaluator->IsForcedImmediate())
      evaluator->EvalAndLogCommandAndFullAfterEvalChain(onCompletion);
    else
      evaluator->FCommands.PushSingleCommand(onCompletion.release(), priority, true);
  }

  // Completion port

  TSoftwareCommandBufferCompletionPort::TSoftwareCommandBufferCompletionPort(
    TSoftwareCommandBufferEvaluator* parEvaluator, TThreadId parOwnerThread, const char* parDebugName, bool parIsDeterministic,
    TSoftwareCommandBufferCompletionPortTimeout parTimeoutMillisec, TSoftwareCommandBufferCompletionPort* parCompletionPortForOwnerThreadCommandForwarding)
    : FDebugName(parDebugName), FOwnerThread(parOwnerThread), FEvaluator(parEvaluator), FSingleUseAutoSuicide(true), FWorkWhileWaiting(false),
      FIsDeterministic(parIsDeterministic), FCompletionPortForOwnerThreadCommandForwarding(parCompletionPortForOwnerThreadCommandForwarding),
      FCriticalSection(4000), FUnlockWaiters(FCriticalSection, parDebugName, parTimeoutMillisec.FValue)
  {
  }

  // Ports built here are not single-use; waiting behaviour and determinism come from the two mode
  // arguments.
  TSoftwareCommandBufferCompletionPort::TSoftwareCommandBufferCompletionPort(
    TSoftwareCommandBufferEvaluator* parEvaluator, TThreadId parOwnerThread, const char* parDebugName,
    TSoftwareCommandBufferCompletionPortTimeout parTimeoutMillisec, TWorkWhileWaitingMode parWorkMode, TDeterministicMode parDeterministicMode,
    TSoftwareCommandBufferCompletionPort* parCompletionPortForOwnerThreadCommandForwarding)
    : FDebugName(parDebugName), FOwnerThread(parOwnerThread), FEvaluator(parEvaluator), FSingleUseAutoSuicide(false),
      FWorkWhileWaiting(parWorkMode == WORK_WHILE_WAITING), FIsDeterministic(parDeterministicMode == REQUIRE_DETERMINISM),
      FCompletionPortForOwnerThreadCommandForwarding(parCompletionPortForOwnerThreadCommandForwarding), FCriticalSection(4000),
      FUnlockWaiters(FCriticalSection, parDebugName, parTimeoutMillisec.FValue)
  {
  }

  // Destroying a port whose group is still live blocks until it completes. Clearing the single-use
  // flag first stops the wait from taking a hold on an object already being destroyed.
  TSoftwareCommandBufferCompletionPort::~TSoftwareCommandBufferCompletionPort()
  {
    // Written only when set: a port on its owner's stack is read by the thread that
    // completes it while the owner already waits here.
    if (FSingleUseAutoSuicide)
      FSingleUseAutoSuicide = false;
    WaitForCompletion(false);
    FWhatToRunOnCompletion.reset();
  }

  // The state is overwritten, not merged, so any waiting-mode bit from an earlier group is
  // dropped. The group lasts until the returned reference and all of its copies are gone.
  refptr<TSoftwareCommandBufferWritePort> TSoftwareCommandBufferCompletionPort::IssueNewWritePort(TSCBSPriority parPriority)
  {
    SetPriority(parPriority);
    TSoftwareCommandBufferWritePort* writePort = ::new (static_cast<void*>(FWritePortStorage)) TSoftwareCommandBufferWritePort(this);
    FWritePort = writePort;
    FState.store(MASK_NOT_IDLE | MASK_COMMANDS_PENDING | MASK_WRITEPORT_ALIVE);
    return refptr<TSoftwareCommandBufferWritePort>(writePort);
  }

  // The port's previous completion command ends up in the caller's pointer.
  refptr<TSoftwareCommandBufferWritePort> TSoftwareCommandBufferCompletionPort::IssueNewWritePort(scopedptr<TAbstractDeferredCall>& parWhatToRunOnCompletion,
                                                                                                 TSCBSPriority parPriority)
  {
    std::swap(parWhatToRunOnCompletion, FWhatToRunOnCompletion);
    return IssueNewWritePort(parPriority);
  }

  // Returns the last port in the forwarding links: if A forwards to B and B forwards nowhere, the
  // result is B.
  TSoftwareCommandBufferCompletionPort* TSoftwareCommandBufferCompletionPort::ForwardTarget_()
  {
    TSoftwareCommandBufferCompletionPort* port = this;
    while (port->FCompletionPortForOwnerThreadCommandForwarding)
      port = port->FCompletionPortForOwnerThreadCommandForwarding.get();
    return port;
  }

  // Divides the hint by the command count plus one and never goes below 1. For example, 1 with 3
  // commands gives 0, which becomes 1.
  uint32_t TSoftwareCommandBufferCompletionPort::OwnerThreadEagerChunk(uint32_t parHint, size_t parCommandCount)
  {
    const uint32_t chunk = parHint / uint32_t(parCommandCount + 1);
    return chunk > 1 ? chunk : 1;
  }

  void TSoftwareCommandBufferCompletionPort::PushInOwnerThreadAfterCompletionEvalList_StealPtr(scopedptr<TAbstractDeferredCall>& parCommand)
  {
    ForwardTarget_()->FOwnerThreadAfterCompletionEvalList.push(parCommand);
  }

  // fetch_add returns the old value, so pending is the backlog including this command. With a
  // chunk of 8, every push from the eighth on wakes the owner until it drains the list.
  void TSoftwareCommandBufferCompletionPort::PushInOwnerThreadEagerEvalList_StealPtr(scopedptr<TAbstractDeferredCall>& parCommand,
                                                                                   uint32_t parHintChunkPushToOwnerThreadSize)
  {
    TSoftwareCommandBufferCompletionPort* target = ForwardTarget_();
    const uint32_t pending = target->FPendingOwnerThreadEagerEvalCommands.fetch_add(1) + 1;
    target->FOwnerThreadEagerEvalList.push(parCommand);
    // A busy owner is woken once per chunk; a waiting one by every push. The push
    // is a full barrier and the state is read after it, while the owner sets its
    // waiting mode before its last look at the list: one of the two sees the
    // other, and the section below cannot slip between the owner's look and its wait.
    if (pending >= parHintChunkPushToOwnerThreadSize || (target->FState.load() & MASK_WAITING_MODE_ENABLED) != 0)
    {
      TCriticalSectionScopeLock lock(target->FCriticalSection);
      target->FUnlockWaiters.WakeAll();
    }
  }

  // Commands that run may push more, so the whole list is stolen and run repeatedly until it stays
  // empty. The pending count drops once per command.
  void TSoftwareCommandBufferCompletionPort::EvalOwnerThreadEagerEvalList()
  {
    while (!FOwnerThreadEagerEvalList.empty())
    {
      TAbstractDeferredCallThreadSafeStack taken;
      taken.StealDataFrom(FOwnerThreadEagerEvalList);
      scopedptr<TAbstractDeferredCall> command;
      while (taken.NonAtomicPopIFP(command))
      {
        FEvaluator->EvalAndLogCommandAndFullAfterEvalChain(command);
        FPendingOwnerThreadEagerEvalCommands.fetch_sub(1);
      }
    }
  }

  // Only the owner thread does anything here. On the main thread the trash can is flushed before
  // and after the list runs.
  void TSoftwareCommandBufferCompletionPort::PerformOwnerThreadEagerDutiesIFN()
  {
    if (!IsCurrentThread_(FOwnerThread))
      return;
    if (IsMainThread_())
    {
      FEvaluator->FlushMainThreadTrashCanAssumeMainThread();
      EvalOwnerThreadEagerEvalList();
      FEvaluator->FlushMainThreadTrashCanAssumeMainThread();
    }
    else
      EvalOwnerThreadEagerEvalList();
  }

  void TSoftwareCommandBufferCompletionPort::InsertOrderedEvalOwnerThreadAfterCompletionEvalList_ProcessEagerEvalToo()
  {
    // Each command is bound to the write port current on entry, so work it pushes goes to that
    // port.
    const refptr<TSoftwareCommandBufferWritePort> noted(GetThreadLocalSoftwareCommandBufferSystemData().CurrentWritePort);
    while (!FOwnerThreadAfterCompletionEvalList.empty())
    {
      TContiguousVectorWithInSituStorage<scopedptr<TAbstractDeferredCall>, 512> ordered;
      {
        TAbstractDeferredCallThreadSafeStack taken;
        taken.StealDataFrom(FOwnerThreadAfterCompletionEvalList);
        scopedptr<TAbstractDeferredCall> command;
        while (taken.NonAtomicPopIFP(command))
          ordered.push_back_default_construct_return_back() = std::move(command);
      }
      // Deterministic ports sort each batch by invoke path, so the run order does not depend on
      // push timing. The batch then runs from the highest index down, and the eager list is
      // drained after each batch.
      if (FIsDeterministic)
        ProjectiveSort<false>(ordered.begin(), ordered.end(), TGetSortableInvokePath());
      for (size_t i = ordered.size(); i-- > 0;)
      {
        if (noted)
          ordered[i]->SetWritePortOnce(noted.get());
        FEvaluator->EvalAndLogCommandAndFullAfterEvalChain(ordered[i]);
      }
      EvalOwnerThreadEagerEvalList();
    }
  }

  void TSoftwareCommandBufferCompletionPort::OnFinalCompletion()
  {
    refptr<TSoftwareCommandBufferCompletionPort> hold;
    if (FSingleUseAutoSuicide)
      hold = this;
    // The lock goes before the hold: a port the hold deletes is unlocked by then.
    TCriticalSectionScopeLock lock(FCriticalSection);
    // The bit is cleared under the same section that waiters test it in, so a waiter cannot miss
    // the broadcast between its test and its wait.
    FState.fetch_and(~uint32_t(MASK_COMMANDS_PENDING));
    // Also when the owner completes the group: another thread may be waiting, and a
    // broadcast that finds no waiter makes no system call.
    FUnlockWaiters.WakeAll();
  }

  // A critical-path wait first sets the port's priority to 1. A single-use port holds itself so
  // that a completion during the wait cannot delete it.
  void TSoftwareCommandBufferCompletionPort::WaitForCompletion(bool parIsCriticalPath)
  {
    if (parIsCriticalPath)
      SetPriority(TSCBSPriority{1});
    refptr<TSoftwareCommandBufferCompletionPort> hold;
    if (FSingleUseAutoSuicide)
      hold = this;
    const bool isOwner = IsCurrentThread_(FOwnerThread);
    PerformOwnerThreadEagerDutiesIFN();
    // An owner that works while waiting evaluates queued commands at the port's priority until the
    // group is done or the evaluator returns true.
    if (FWorkWhileWaiting && isOwner)
      while ((FState.load() & MASK_COMMANDS_PENDING) != 0 && !FEvaluator->EvalOneCommand_ReturnIfEmpty(Priority().FValue))
        PerformOwnerThreadEagerDutiesIFN();
    PerformOwnerThreadEagerDutiesIFN();
    FCriticalSection.Enter();
    // Set before any look at the eager list: a push the look misses reads it (see
    // PushInOwnerThreadEagerEvalList_StealPtr).
    FState.fetch_or(MASK_WAITING_MODE_ENABLED);
    // Tested before every wait: the group may complete while the owner runs its
    // work outside the section, and that broadcast has then found no waiter.
    while ((FState.load() & MASK_COMMANDS_PENDING) != 0)
    {
      // Work sent to the owner must not wait for the group's end, which may itself
      // wait for that work.
      if (isOwner && !FOwnerThreadEagerEvalList.empty())
      {
        FCriticalSection.Leave();
        PerformOwnerThreadEagerDutiesIFN();
        FCriticalSection.Enter();
      }
      else
        FUnlockWaiters.Wait();
    }
    // After the group completes, the owner drains its eager and after-completion lists. Clearing
    // the not-idle bit last means an idle port has no owner-side work left.
    FCriticalSection.Leave();
    FState.fetch_and(~uint32_t(MASK_WAITING_MODE_ENABLED));
    PerformOwnerThreadEagerDutiesIFN();
    if (isOwner && !FOwnerThreadAfterCompletionEvalList.empty())
      InsertOrderedEvalOwnerThreadAfterCompletionEvalList_ProcessEagerEvalToo();
    FState.fetch_and(~uint32_t(MASK_NOT_IDLE));
  }

  // Deferred push of a command buffer

  TDeferredPushCommandBuffer::TDeferredPushCommandBuffer(PSoftwareCommandBuffer& parBuffer)
    : TAbstractDeferredCall("TDeferredPushCommandBuffer"), FCommandBuffer(std::move(parBuffer))
  {
  }

  // Releases any buffer that was never pushed.
  TDeferredPushCommandBuffer::~TDeferredPushCommandBuffer() { FCommandBuffer = nullptr; }

  // A parallel buffer with more than one command joins the current group. Otherwise the commands
  // are spliced into this command's successor chain: [A, B, C] with successor S becomes
  // this→A→B→C→S, so they run in order right after this command.
  void TDeferredPushCommandBuffer::VirtualEvalNow(TSoftwareCommandBufferEvaluator* parOptionalEvaluator)
  {
    if (!FCommandBuffer || FCommandBuffer->FData.size() == 0)
      return;
    TSoftwareCommandBufferWritePort* current = TSoftwareCommandBufferWritePort::CurrentWritePort();
    const size_t n = FCommandBuffer->FData.size();
    const bool parallel = FCommandBuffer->FExecutionType == TSoftwareCommandBuffer::PARALLEL_EXEC;
    if (parallel && n > 1)
    {
      if (current == nullptr)
      {
        // No group to join: hand the buffer to the evaluator, or run it here without one.
        PSoftwareCommandBuffer buffer(std::move(FCommandBuffer));
        if (parOptionalEvaluator != nullptr)
          parOptionalEvaluator->_PushCommandBuffer(buffer, SCBS_BASELINE_PRIORITY);
        else
          for (size_t i = 0; i < buffer->FData.size(); ++i)
            RunChainWithoutEvaluator_(buffer->FData[i]);
        return;
      }
      if (!FOnAfterEval)
      {
        current->PushCommandBuffer(FCommandBuffer, SCBS_UNDEFINED_PRIORITY);
        return;
      }
      // The successor runs once every command of the buffer finished, and the
      // current group completes only after it.
      TSoftwareCommandBufferCompletionPort* currentPort = current->FCompletionPort.get();
      FOnAfterEval->SetWritePortOnce(current);
      TSoftwareCommandBufferEvaluator* evaluator = parOptionalEvaluator != nullptr ? parOptionalEvaluator : currentPort->FEvaluator;
      TSoftwareCommandBufferCompletionPort* port =
        new TSoftwareCommandBufferCompletionPort(evaluator, currentPort->FOwnerThread, "Completion port for TDeferredPushCommandBuffer parallel",
                                                 currentPort->FIsDeterministic, TSoftwareCommandBufferCompletionPortTimeout{30000}, currentPort);
      refptr<TSoftwareCommandBufferWritePort> writePort = port->IssueNewWritePort(FOnAfterEval, SCBS_BASELINE_PRIORITY);
      writePort->PushCommandBuffer(FCommandBuffer, SCBS_UNDEFINED_PRIORITY);
      return;
    }
    // The first command gets an invoke path only when the current group is deterministic; every
    // later command always gets one.
    const bool deterministic = current != nullptr && current->FCompletionPort && current->FCompletionPort->FIsDeterministic;
    PSoftwareCommandBuffer buffer(std::move(FCommandBuffer));
    auto& commands = buffer->FData;
    if (deterministic)
      commands[0]->GenerateInvokePathIFN();
    for (size_t i = 1; i < n; ++i)
      commands[i]->GenerateInvokePathIFN();
    TAbstractDeferredCall* first = commands[0].get();
    TAbstractDeferredCall* previous = first;
    for (size_t i = 1; i < n; ++i)
    {
      TAbstractDeferredCall* next = commands[i].get();
      previous->FOnAfterEval = std::move(commands[i]);
      previous = next;
    }
    previous->FOnAfterEval = std::move(FOnAfterEval);
    FOnAfterEval = std::move(commands[0]);
    (void)first;
  }
}
