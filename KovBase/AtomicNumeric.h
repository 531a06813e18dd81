// Atomic building blocks of the core library. The tagged pointer below is the
// head word of every lock-free list: a 48-bit pointer and a 16-bit counter in one
// 64-bit word, so a compare-and-swap also notices a head that went and came back.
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

  // A plain snapshot of a tagged head word: bits 0-47 the pointer, bits 48-63 the counter.
  class pointer_and_counter
  {
  public:
    static constexpr unsigned BITS_FOR_POINTER = 48;
    static constexpr uint64_t POINTER_MASK = 0x0000FFFFFFFFFFFFull;

    constexpr pointer_and_counter() noexcept : FValue(0) {}
    explicit constexpr pointer_and_counter(uint64_t parValue) noexcept : FValue(parValue) {}
    // The pointer must have its top 16 bits clear (x86-64 user-space addresses do);
    // the counter is taken modulo 2^16.
    pointer_and_counter(const void* parPointer, uint32_t parCounter) noexcept
      : FValue((reinterpret_cast<uintptr_t>(parPointer) & POINTER_MASK) | (uint64_t(parCounter & 0xFFFFu) << BITS_FOR_POINTER))
    {
    }
    inline explicit pointer_and_counter(const atomic_pointer_and_counter& parAtomic) noexcept;

    void* Pointer() const noexcept { return reinterpret_cast<void*>(static_cast<uintptr_t>(FValue & POINTER_MASK)); }
    uint32_t Counter() const noexcept { return static_cast<uint32_t>(FValue >> BITS_FOR_POINTER); }
    uint64_t Value() const noexcept { return FValue; }

    bool operator==(const pointer_and_counter& parOther) const noexcept { return FValue == parOther.FValue; }
    bool operator!=(const pointer_and_counter& parOther) const noexcept { return FValue != parOther.FValue; }

  private:
    uint64_t FValue;
  };

  // The same 64 bits as an atomic word, changed only by compare-and-swap or exchange.
  class atomic_pointer_and_counter
  {
  public:
    atomic_pointer_and_counter() noexcept : FValue(0) {}
    atomic_pointer_and_counter(const void* parPointer, uint32_t parCounter) noexcept
      : FValue(pointer_and_counter(parPointer, parCounter).Value())
    {
    }
    explicit atomic_pointer_and_counter(const pointer_and_counter& parValue) noexcept : FValue(parValue.Value()) {}
    atomic_pointer_and_counter(const atomic_pointer_and_counter&) = delete;

    // Stores by an atomic exchange, a full barrier.
    atomic_pointer_and_counter& operator=(const pointer_and_counter& parValue) noexcept
    {
      FValue.exchange(parValue.Value(), std::memory_order_seq_cst);
      return *this;
    }

    // 64-bit compare-and-swap; returns the value found, which equals parExpectedValue on success.
    pointer_and_counter SetValueDependingOnCondition_ReturnOldValue(const pointer_and_counter& parExpectedValue,
                                                                    const pointer_and_counter& parValueToSet) noexcept
    {
      uint64_t expected = parExpectedValue.Value();
      FValue.compare_exchange_strong(expected, parValueToSet.Value(), std::memory_order_acq_rel, std::memory_order_acquire);
      return pointer_and_counter(expected);
    }

    uint64_t Load() const noexcept { return FValue.load(std::memory_order_acquire); }

  private:
    std::atomic<uint64_t> FValue;
  };

  inline pointer_and_counter::pointer_and_counter(const atomic_pointer_and_counter& parAtomic) noexcept : FValue(parAtomic.Load()) {}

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
