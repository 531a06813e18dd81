// Deferred calls: the command type of the job system. A deferred call packs one
// call to be run later by somebody else; it carries a counted reference to the
// write port it was pushed through, an optional chain of calls to run right after
// it, and an optional invoke path that orders and seeds it reproducibly. Calls are
// linked through fields of their own into lock-free stacks, so queueing never allocates.
#pragma once
#include <atomic>
#include <cstdint>
#include "KovBase/AtomicNumeric.h"
#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/KovPtr.h"
#include "KovCore/Headers/NonCopyable.h"
#include "KovCore/Headers/StridedTypedMemoryView.h"

namespace Kovan
{
  class TAbstractDeferredCall;
  class TSoftwareCommandBufferWritePort;
  class TSoftwareCommandBufferCompletionPort;
  class TSoftwareCommandBufferEvaluator;

  // A call's place in a deterministic group: its invoker's path and one more number.
  struct TDeterministicSCBSInvokePath
  {
    TContiguousVectorWithInSituStorage<uint32_t, 2> FData;
  };

  class TAbstractDeferredCallThreadSafeStackNode
  {
  public:
    // Written and read through atomic references only: a thread that lost a race on
    // a stack head may still read the link of a call another thread took.
    TAbstractDeferredCall* FNext;
  };

  class TAbstractDeferredCall : public TSafeCountable, public TAbstractDeferredCallThreadSafeStackNode, public Meta::NonCopyable
  {
  public:
    // The debug name is not stored.
    explicit TAbstractDeferredCall(const char* parDebugName = nullptr);
    // Runs the call; the evaluator may be null.
    virtual void VirtualEvalNow(TSoftwareCommandBufferEvaluator* parOptionalEvaluator) = 0;
    // Destroys the after-eval chain (one call at a time, so a long chain needs no
    // deep stack) and drops the write-port reference, which may complete its port.
    virtual ~TAbstractDeferredCall();

    // Takes a reference on a new port and drops the old one; the same port changes nothing.
    void SetWritePortOnce(TSoftwareCommandBufferWritePort* parWritePort);
    // Exchange FWritePort with the caller's reference, counts unchanged.
    void _StealWritePort(refptr<TSoftwareCommandBufferWritePort>& parPort) { FWritePort.Swap(parPort); }
    void _GiveWritePortOnce(refptr<TSoftwareCommandBufferWritePort>& parPort) { FWritePort.Swap(parPort); }
    // The completion port of the write port, or null.
    TSoftwareCommandBufferCompletionPort* CompletionPort() const;
    // Gives the call its invoke path when it has none: the path of the call being
    // evaluated on this thread (when there is one and it is another call), then
    // that evaluation's next invoke number. Outside any evaluation the number comes
    // from a counter of the calling thread, so pushes from one thread stay ordered.
    void GenerateInvokePathIFN();

    // Link of the evaluator's per-priority stacks; atomic references only, as FNext.
    TAbstractDeferredCall* _NextValueForFifo;
    refptr<TSoftwareCommandBufferWritePort> FWritePort;
    scopedptr<TAbstractDeferredCall> FOnAfterEval;
    TDeterministicSCBSInvokePath FInvokePath;
    // Destroyed by the main thread's trash-can flush instead of the evaluating thread.
    bool FKillInMainThread = false;
  };

  namespace DeferredCallDetail_
  {
    inline void CpuPause() noexcept
    {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }

    inline TAbstractDeferredCall* LoadLink(TAbstractDeferredCall*& parLink) noexcept
    {
      return std::atomic_ref<TAbstractDeferredCall*>(parLink).load(std::memory_order_relaxed);
    }
    inline void StoreLink(TAbstractDeferredCall*& parLink, TAbstractDeferredCall* parValue) noexcept
    {
      std::atomic_ref<TAbstractDeferredCall*>(parLink).store(parValue, std::memory_order_relaxed);
    }

    struct TLinkThroughNext
    {
      static TAbstractDeferredCall*& Link(TAbstractDeferredCall* c) noexcept { return c->FNext; }
    };
    struct TLinkThroughFifo
    {
      static TAbstractDeferredCall*& Link(TAbstractDeferredCall* c) noexcept { return c->_NextValueForFifo; }
    };

    // The tagged-head stack shared by every list of deferred calls: a push or pop is
    // one compare-and-swap of {pointer, counter + 1}, with a pause after a failure.
    template <class L>
    struct TTaggedStack
    {
      static void Push(atomic_pointer_and_counter& parHead, TAbstractDeferredCall* parCall) noexcept
      {
        pointer_and_counter head(parHead);
        for (;;)
        {
          StoreLink(L::Link(parCall), static_cast<TAbstractDeferredCall*>(head.Pointer()));
          const pointer_and_counter found = parHead.SetValueDependingOnCondition_ReturnOldValue(head, pointer_and_counter(parCall, head.Counter() + 1));
          if (found == head)
            return;
          head = found;
          CpuPause();
        }
      }
      // Pushes an already linked chain first..last (last's link is overwritten).
      static void PushChain(atomic_pointer_and_counter& parHead, TAbstractDeferredCall* parFirst, TAbstractDeferredCall* parLast) noexcept
      {
        pointer_and_counter head(parHead);
        for (;;)
        {
          StoreLink(L::Link(parLast), static_cast<TAbstractDeferredCall*>(head.Pointer()));
          const pointer_and_counter found = parHead.SetValueDependingOnCondition_ReturnOldValue(head, pointer_and_counter(parFirst, head.Counter() + 1));
          if (found == head)
            return;
          head = found;
          CpuPause();
        }
      }
      static TAbstractDeferredCall* Pop(atomic_pointer_and_counter& parHead) noexcept
      {
        pointer_and_counter head(parHead);
        for (;;)
        {
          TAbstractDeferredCall* top = static_cast<TAbstractDeferredCall*>(head.Pointer());
          if (top == nullptr)
            return nullptr;
          TAbstractDeferredCall* next = LoadLink(L::Link(top));
          const pointer_and_counter found = parHead.SetValueDependingOnCondition_ReturnOldValue(head, pointer_and_counter(next, head.Counter() + 1));
          if (found == head)
          {
            StoreLink(L::Link(top), nullptr);
            return top;
          }
          head = found;
          CpuPause();
        }
      }
      // Takes the whole chain, newest first, leaving the stack empty.
      static TAbstractDeferredCall* TakeAll(atomic_pointer_and_counter& parHead) noexcept
      {
        pointer_and_counter head(parHead);
        for (;;)
        {
          if (head.Pointer() == nullptr)
            return nullptr;
          const pointer_and_counter found = parHead.SetValueDependingOnCondition_ReturnOldValue(head, pointer_and_counter(nullptr, head.Counter() + 1));
          if (found == head)
            return static_cast<TAbstractDeferredCall*>(head.Pointer());
          head = found;
          CpuPause();
        }
      }
      static bool Empty(const atomic_pointer_and_counter& parHead) noexcept { return pointer_and_counter(parHead).Pointer() == nullptr; }
    };
  }

  // A lock-free stack of deferred calls linked through FNext. Calls linked here
  // belong to nobody: whoever pops one owns it. The destructor destroys what is left.
  class TAbstractDeferredCallThreadSafeStack : public Meta::NonCopyable
  {
  public:
    TAbstractDeferredCallThreadSafeStack() = default;
    ~TAbstractDeferredCallThreadSafeStack();

    void push(TAbstractDeferredCall* parCall) noexcept;
    void push(scopedptr<TAbstractDeferredCall>& parCall) noexcept;
    bool PopIFP(scopedptr<TAbstractDeferredCall>& outCall) noexcept;
    // For a stack only the calling thread touches.
    bool NonAtomicPopIFP(scopedptr<TAbstractDeferredCall>& outCall) noexcept;
    // Moves the whole of parOther here (this stack is empty in every use).
    void StealDataFrom(TAbstractDeferredCallThreadSafeStack& parOther) noexcept;
    bool empty() const noexcept { return DeferredCallDetail_::TTaggedStack<DeferredCallDetail_::TLinkThroughNext>::Empty(FRoot); }
    // The top call, still linked; for a stack only the calling thread touches.
    TAbstractDeferredCall* TopIFP() const noexcept { return static_cast<TAbstractDeferredCall*>(pointer_and_counter(FRoot).Pointer()); }
    // Destroys every linked call without running it.
    void DestroyAll() noexcept;

    atomic_pointer_and_counter FRoot;
  };

  // Calls appended from any thread, run later in their order of appending.
  class TDeferredCallQueue : public Meta::NonCopyable
  {
  public:
    TDeferredCallQueue() = default;
    // Destroys the calls still queued without running them: their write-port
    // references go, so no owner waits for ever on a port they hold.
    ~TDeferredCallQueue();

    void Append(scopedptr<TAbstractDeferredCall>& parCall) noexcept;
    void Append(TAbstractDeferredCall* parCall) noexcept;
    // Runs every call queued at the moment of the call, oldest first, destroying each.
    // When a call throws it is destroyed, the calls after it stay queued, in order,
    // ahead of those appended meanwhile, and the exception leaves.
    void Execute();
    // Destroys every queued call without running it.
    void Flush() noexcept;
    bool empty() const noexcept { return FQueue.empty(); }

    TAbstractDeferredCallThreadSafeStack FQueue;
  };

  // An invoke path seen as u32 values; ordered descending, a path before its prefixes.
  struct TSortableInvokePathView : TTypedMemoryView<const uint32_t>
  {
    using TTypedMemoryView<const uint32_t>::TTypedMemoryView;
    // Strict: equal paths are not less.
    friend bool operator<(const TSortableInvokePathView& a, const TSortableInvokePathView& b) noexcept;
  };

  // The projection that sorts deferred calls by invoke path.
  struct TGetSortableInvokePath
  {
    TSortableInvokePathView operator()(const scopedptr<TAbstractDeferredCall>& parCall) const noexcept;
  };

  // True when left's path sorts before right's: at the first difference the greater
  // value first, and a path before its own prefixes. Strict: equal paths give false.
  // A list sorted this way is run from its end, so parents run before their extensions.
  bool InvokePathPredicate(const TAbstractDeferredCall* parLeft, const TAbstractDeferredCall* parRight) noexcept;
  bool InvokePathLess(const uint32_t* parLeft, size_t parLeftCount, const uint32_t* parRight, size_t parRightCount) noexcept;
}
