/*
 * Manages deferred calls. Each call owns its FOnAfterEval chain, carries an invoke path that
 * records where in nested evaluation it was created, and is linked through FNext into lock-free
 * tagged stacks. TAbstractDeferredCallThreadSafeStack owns the calls pushed onto it and deletes
 * whatever it still holds when destroyed. TDeferredCallQueue appends onto such a stack from any
 * thread, and Execute drains it in append order, running each call once and deleting it. The
 * invoke-path comparisons order calls by their paths.
 */
#include "KovCore/Headers/DeferredCall.h"

#include <algorithm>

#include "KovCore/Headers/MultiThreadSoftwareCommandBufferSystem.h"
#include "KovCore/Headers/SoftwareCommandBufferPorts.h"

namespace Kovan
{
  using DeferredCallDetail_::TLinkThroughNext;
  using DeferredCallDetail_::TTaggedStack;
  using TNextStack_ = TTaggedStack<TLinkThroughNext>;

  TAbstractDeferredCall::TAbstractDeferredCall(const char*)
  {
    // Both links start null, as for a call that is in no list yet.
    DeferredCallDetail_::StoreLink(FNext, nullptr);
    DeferredCallDetail_::StoreLink(_NextValueForFifo, nullptr);
  }

  TAbstractDeferredCall::~TAbstractDeferredCall()
  {
    // Unlinks the after-eval chain one call at a time. Each call's successor is moved out before
    // the call is deleted, so a long chain is freed in a loop instead of by one nested destructor
    // per link.
    scopedptr<TAbstractDeferredCall> chain(std::move(FOnAfterEval));
    while (chain)
    {
      scopedptr<TAbstractDeferredCall> next(std::move(chain->FOnAfterEval));
      chain = std::move(next);
    }
  }

  void TAbstractDeferredCall::SetWritePortOnce(TSoftwareCommandBufferWritePort* parWritePort)
  {
    // Assigns only when the port differs, so setting the same port again changes nothing.
    if (FWritePort.get() != parWritePort)
      FWritePort = parWritePort;
  }

  TSoftwareCommandBufferCompletionPort* TAbstractDeferredCall::CompletionPort() const
  {
    // Null when no write port was set.
    return FWritePort ? FWritePort->FCompletionPort.get() : nullptr;
  }

  void TAbstractDeferredCall::GenerateInvokePathIFN()
  {
    // A path, once made, is kept, and later calls return at once.
    if (FInvokePath.FData.size() != 0)
      return;
    TThreadLocalSoftwareCommandBufferSystemData& data = GetThreadLocalSoftwareCommandBufferSystemData();
    TSCBSCallStackEntry* entry = data.CallStack.get();
    if (entry == nullptr)
    {
      // Outside any evaluation the path is one element taken from the thread's root counter: with
      // the counter at 7 the path is [7], and the counter moves to 8.
      FInvokePath.FData.push_back(data.FRootInvokeId++);
      return;
    }
    TAbstractDeferredCall* parent = entry->FCurrentDeferredCall;
    // Inside an evaluation the path is the running call's path plus the entry's next id: parent
    // [3, 1] with FInvokeId 4 gives [3, 1, 4], and the counter becomes 5. A call that is itself
    // the running call gets only the id.
    if (parent != nullptr && parent != this)
    {
      FInvokePath.FData.reserve(parent->FInvokePath.FData.size() + 1);
      for (uint32_t v : parent->FInvokePath.FData)
        FInvokePath.FData.push_back(v);
    }
    FInvokePath.FData.push_back(entry->FInvokeId++);
  }

  // Stack

  TAbstractDeferredCallThreadSafeStack::~TAbstractDeferredCallThreadSafeStack() { DestroyAll(); }

  void TAbstractDeferredCallThreadSafeStack::push(TAbstractDeferredCall* parCall) noexcept { TNextStack_::Push(FRoot, parCall); }

  void TAbstractDeferredCallThreadSafeStack::push(scopedptr<TAbstractDeferredCall>& parCall) noexcept
  {
    // Ownership moves into the stack, and the scopedptr is left empty.
    TNextStack_::Push(FRoot, parCall.release());
  }

  bool TAbstractDeferredCallThreadSafeStack::PopIFP(scopedptr<TAbstractDeferredCall>& outCall) noexcept
  {
    // Null from Pop means the stack was empty; otherwise ownership passes to outCall.
    TAbstractDeferredCall* call = TNextStack_::Pop(FRoot);
    if (call == nullptr)
      return false;
    outCall.reset(call);
    return true;
  }

  bool TAbstractDeferredCallThreadSafeStack::NonAtomicPopIFP(scopedptr<TAbstractDeferredCall>& outCall) noexcept
  {
    // Reads and writes the head plainly instead of using the lock-free Pop, so no other thread may
    // touch this stack meanwhile. The counter moves on as with any head change, and the popped
    // call's link is cleared.
    const pointer_and_counter head(FRoot);
    TAbstractDeferredCall* call = static_cast<TAbstractDeferredCall*>(head.Pointer());
    if (call == nullptr)
      return false;
    FRoot = pointer_and_counter(DeferredCallDetail_::LoadLink(call->FNext), head.Counter() + 1);
    DeferredCallDetail_::StoreLink(call->FNext, nullptr);
    outCall.reset(call);
    return true;
  }

  void TAbstractDeferredCallThreadSafeStack::StealDataFrom(TAbstractDeferredCallThreadSafeStack& parOther) noexcept
  {
    // The other stack's whole chain, in its order, becomes this stack's head in one exchange on
    // the other's head. An empty other stack leaves this one untouched.
    TAbstractDeferredCall* taken = TNextStack_::TakeAll(parOther.FRoot);
    if (taken == nullptr)
      return;
    const pointer_and_counter head(FRoot);
    FRoot = pointer_and_counter(taken, head.Counter() + 1);
  }

  void TAbstractDeferredCallThreadSafeStack::DestroyAll() noexcept
  {
    // The chain is detached in one step first, so calls pushed during the loop stay for a later
    // pass. Each next link is read before its call is deleted.
    TAbstractDeferredCall* call = TNextStack_::TakeAll(FRoot);
    while (call != nullptr)
    {
      TAbstractDeferredCall* next = DeferredCallDetail_::LoadLink(call->FNext);
      delete call;
      call = next;
    }
  }

  // Queue

  TDeferredCallQueue::~TDeferredCallQueue() { Flush(); }

  void TDeferredCallQueue::Append(scopedptr<TAbstractDeferredCall>& parCall) noexcept { FQueue.push(parCall); }
  void TDeferredCallQueue::Append(TAbstractDeferredCall* parCall) noexcept { FQueue.push(parCall); }

  void TDeferredCallQueue::Execute()
  {
    // Newest first as taken; reversed into a private list, oldest first.
    TAbstractDeferredCall* taken = TNextStack_::TakeAll(FQueue.FRoot);
    // Reversal example: calls appended as A, B, C are taken as C, B, A and run as A, B, C.
    TAbstractDeferredCall* oldestFirst = nullptr;
    while (taken != nullptr)
    {
      TAbstractDeferredCall* next = DeferredCallDetail_::LoadLink(taken->FNext);
      DeferredCallDetail_::StoreLink(taken->FNext, oldestFirst);
      oldestFirst = taken;
      taken = next;
    }
    while (oldestFirst != nullptr)
    {
      // The call is unlinked before it runs. The scopedptr deletes it after it returns or throws,
      // so a throwing call is not queued again.
      scopedptr<TAbstractDeferredCall> call(oldestFirst);
      oldestFirst = DeferredCallDetail_::LoadLink(call->FNext);
      DeferredCallDetail_::StoreLink(call->FNext, nullptr);
      try
      {
        call->VirtualEvalNow(nullptr);
      }
      catch (...)
      {
        // The calls not yet run go back under whatever was appended meanwhile, so
        // the next Execute runs them first and in order.
        TAbstractDeferredCall* appended = TNextStack_::TakeAll(FQueue.FRoot);
        // With C and D left and X, Y appended during the run, the stack reads Y, X, D, C from the
        // head, so the next Execute runs C, D, X, Y.
        while (oldestFirst != nullptr)
        {
          TAbstractDeferredCall* next = DeferredCallDetail_::LoadLink(oldestFirst->FNext);
          TNextStack_::Push(FQueue.FRoot, oldestFirst);
          oldestFirst = next;
        }
        TAbstractDeferredCall* appendedOldestFirst = nullptr;
        while (appended != nullptr)
        {
          TAbstractDeferredCall* next = DeferredCallDetail_::LoadLink(appended->FNext);
          DeferredCallDetail_::StoreLink(appended->FNext, appendedOldestFirst);
          appendedOldestFirst = appended;
          appended = next;
        }
        while (appendedOldestFirst != nullptr)
        {
          TAbstractDeferredCall* next = DeferredCallDetail_::LoadLink(appendedOldestFirst->FNext);
          TNextStack_::Push(FQueue.FRoot, appendedOldestFirst);
          appendedOldestFirst = next;
        }
        throw;
      }
    }
  }

  // Deletes every queued call without running it.
  void TDeferredCallQueue::Flush() noexcept { FQueue.DestroyAll(); }

  // Order

  bool InvokePathLess(const uint32_t* parLeft, size_t parLeftCount, const uint32_t* parRight, size_t parRightCount) noexcept
  {
    // The order is inverted: at the first differing element the larger value ranks first, and when
    // one path is a prefix of the other the longer ranks first. Sorting ascending by it lists [1,
    // 3], [1, 2], [1].
    const size_t common = std::min(parLeftCount, parRightCount);
    for (size_t i = 0; i < common; ++i)
      if (parLeft[i] != parRight[i])
        return parLeft[i] > parRight[i];
    return parLeftCount > parRightCount;
  }

  bool operator<(const TSortableInvokePathView& a, const TSortableInvokePathView& b) noexcept
  {
    return InvokePathLess(a.Data(), a.size(), b.Data(), b.size());
  }

  TSortableInvokePathView TGetSortableInvokePath::operator()(const scopedptr<TAbstractDeferredCall>& parCall) const noexcept
  {
    const auto& data = parCall->FInvokePath.FData;
    // A view over the call's path storage; it is only valid while the call lives and its path is
    // unchanged.
    return TSortableInvokePathView(data.Pointer(), data.size());
  }

  bool InvokePathPredicate(const TAbstractDeferredCall* parLeft, const TAbstractDeferredCall* parRight) noexcept
  {
    const auto& l = parLeft->FInvokePath.FData;
    const auto& r = parRight->FInvokePath.FData;
    // Same order as the view comparison, taken on the calls directly; neither pointer may be null.
    return InvokePathLess(l.Pointer(), l.size(), r.Pointer(), r.size());
  }
}
