// Atomic building blocks of the core library. The tagged pointer below is the
// head word of every lock-free list: a pointer and a 64-bit counter in one 16-byte
// word, so a compare-and-swap also notices a head that went and came back; the
// counter cannot wrap within any thread's pause (a 16-bit one wrapped within a time
// slice of contended traffic). Needs -mcx16 for the inline 16-byte compare-and-swap.
// TAtomicSpinLock guards very short sections where a system lock would cost more.
#pragma once
#include <atomic>
#include <cstdint>

namespace Kovan
{
  // Counters and flags shared between threads. Their operations are the standard
  // atomic ones (locked increment, exchange, compare-and-swap), sequentially
  // consistent unless a call says otherwise.
  using atomic_u32 = std::atomic<uint32_t>;
  using atomic_bool = std::atomic<bool>;
  using atomic_float = std::atomic<float>;
  static_assert(atomic_u32::is_always_lock_free && atomic_bool::is_always_lock_free && atomic_float::is_always_lock_free);

  class atomic_pointer_and_counter;

  // A plain snapshot of a tagged head word.
  class pointer_and_counter
  {
  public:
    constexpr pointer_and_counter() noexcept : FPointer(0), FCounter(0) {}
    pointer_and_counter(const void* parPointer, uint64_t parCounter) noexcept
      : FPointer(reinterpret_cast<uintptr_t>(parPointer)), FCounter(parCounter)
    {
    }
    inline explicit pointer_and_counter(const atomic_pointer_and_counter& parAtomic) noexcept;

    void* Pointer() const noexcept { return reinterpret_cast<void*>(FPointer); }
    uint64_t Counter() const noexcept { return FCounter; }

    bool operator==(const pointer_and_counter& parOther) const noexcept { return FPointer == parOther.FPointer && FCounter == parOther.FCounter; }
    bool operator!=(const pointer_and_counter& parOther) const noexcept { return !(*this == parOther); }

  private:
    friend class atomic_pointer_and_counter;
    // The word as the 16-byte compare-and-swap sees it: pointer low, counter high.
    unsigned __int128 Word_() const noexcept { return (static_cast<unsigned __int128>(FCounter) << 64) | FPointer; }
    static pointer_and_counter FromWord_(unsigned __int128 parWord) noexcept
    {
      pointer_and_counter v;
      v.FPointer = static_cast<uintptr_t>(parWord);
      v.FCounter = static_cast<uint64_t>(parWord >> 64);
      return v;
    }

    uintptr_t FPointer;
    uint64_t FCounter;
  };

  // The same 16 bytes as an atomic word, changed only by compare-and-swap or exchange.
  class atomic_pointer_and_counter
  {
  public:
    atomic_pointer_and_counter() noexcept : FWord(0) {}
    atomic_pointer_and_counter(const void* parPointer, uint64_t parCounter) noexcept
      : FWord(pointer_and_counter(parPointer, parCounter).Word_())
    {
    }
    explicit atomic_pointer_and_counter(const pointer_and_counter& parValue) noexcept : FWord(parValue.Word_()) {}
    atomic_pointer_and_counter(const atomic_pointer_and_counter&) = delete;

    // Stores by compare-and-swap until it lands, a full barrier.
    atomic_pointer_and_counter& operator=(const pointer_and_counter& parValue) noexcept
    {
      pointer_and_counter seen = Load();
      for (;;)
      {
        const pointer_and_counter found = SetValueDependingOnCondition_ReturnOldValue(seen, parValue);
        if (found == seen)
          return *this;
        seen = found;
      }
    }

    // 16-byte compare-and-swap, a full barrier; returns the value found, which equals
    // parExpectedValue on success.
    pointer_and_counter SetValueDependingOnCondition_ReturnOldValue(const pointer_and_counter& parExpectedValue,
                                                                    const pointer_and_counter& parValueToSet) noexcept
    {
      // std::atomic of 16 bytes goes through libatomic and is not lock-free with g++ 12;
      // the legacy builtin compiles to one lock cmpxchg16b under -mcx16.
      return pointer_and_counter::FromWord_(__sync_val_compare_and_swap(&FWord, parExpectedValue.Word_(), parValueToSet.Word_()));
    }

    // Two 8-byte loads, counter first. The pair may mix two states, but a compare-and-swap
    // expecting it then succeeds only when the head kept that counter, hence that pointer,
    // from the first load on: every change raises the counter and it never comes back.
    // Sequentially consistent (no dearer than acquiring on x86-64 or ARMv8), so a thread that
    // publishes a flag and then looks at a stack pairs with one that pushes and then
    // reads the flag: one of them sees the other's write.
    pointer_and_counter Load() const noexcept
    {
      const TWordHalf_* halves = reinterpret_cast<const TWordHalf_*>(&FWord);
      const uint64_t counter = __atomic_load_n(&halves[1], __ATOMIC_SEQ_CST);
      const uint64_t pointer = __atomic_load_n(&halves[0], __ATOMIC_SEQ_CST);
      return pointer_and_counter(reinterpret_cast<void*>(static_cast<uintptr_t>(pointer)), counter);
    }

  private:
    // One half of the word, read through a type that may alias it.
    using TWordHalf_ = uint64_t __attribute__((may_alias));

    alignas(16) unsigned __int128 FWord;
  };
  static_assert(sizeof(atomic_pointer_and_counter) == 16 && alignof(atomic_pointer_and_counter) == 16);

  inline pointer_and_counter::pointer_and_counter(const atomic_pointer_and_counter& parAtomic) noexcept : pointer_and_counter(parAtomic.Load()) {}

  // One pointer-sized word: a pointer to a block aligned on at least 4 bytes, with two
  // flags in its two low bits.
  template <class T>
  struct TPointerAndFlags
  {
    static constexpr uintptr_t Flag1 = 1;
    static constexpr uintptr_t Flag2 = 2;
    static constexpr uintptr_t FLAGS_MASK = 3;

    uintptr_t Storage = 0;

    T* Pointer() const noexcept { return reinterpret_cast<T*>(Storage & ~FLAGS_MASK); }
    void SetPointer(const T* parPointer) noexcept { Storage = (Storage & FLAGS_MASK) | (reinterpret_cast<uintptr_t>(parPointer) & ~FLAGS_MASK); }
    bool HasFlags(uintptr_t parFlags) const noexcept { return (Storage & parFlags) == parFlags; }
    void SetFlags(uintptr_t parFlags) noexcept { Storage |= (parFlags & FLAGS_MASK); }
    void ClearFlags(uintptr_t parFlags) noexcept { Storage &= ~(parFlags & FLAGS_MASK); }
  };

  // One-byte test-and-set lock. A waiter spins on its processor with a pause hint
  // and never yields, so hold it only for a few instructions. Not recursive.
  class TAtomicSpinLock
  {
  public:
    constexpr TAtomicSpinLock() noexcept = default;
    TAtomicSpinLock(const TAtomicSpinLock&) = delete;
    TAtomicSpinLock& operator=(const TAtomicSpinLock&) = delete;

    void Lock() noexcept
    {
      while (FAtomicFlag.test_and_set(std::memory_order_acquire))
        Pause_();
    }
    // One attempt; true when the lock was taken.
    bool TryLock() noexcept { return !FAtomicFlag.test_and_set(std::memory_order_acquire); }
    void Unlock() noexcept { FAtomicFlag.clear(std::memory_order_release); }

    // Holds the lock for its own lifetime.
    class TLock
    {
    public:
      explicit TLock(TAtomicSpinLock& parSpinLock) noexcept : FSpinLock(&parSpinLock) { FSpinLock->Lock(); }
      ~TLock() { FSpinLock->Unlock(); }
      TLock(const TLock&) = delete;
      TLock& operator=(const TLock&) = delete;

    private:
      TAtomicSpinLock* FSpinLock;
    };

  private:
    static void Pause_() noexcept
    {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }

    std::atomic_flag FAtomicFlag = ATOMIC_FLAG_INIT;
  };
  static_assert(sizeof(TAtomicSpinLock) == 1);
}
