// Counted objects and the smart pointers over them. refptr keeps a counted object alive
// and deletes it with the last release; safeptr is a plain non-owning pointer that counts
// nothing; scopedptr is the sole owner of any object.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <boost/checked_delete.hpp>
#include "KovBase/AtomicNumeric.h"
#include "KovCore/Headers/PoolAllocation.h"
#include "KovCore/Headers/SpecificHeapAllocators.h"

namespace Kovan
{
  class TWeakAndRefCountable;

  // The empty base of every counted class.
  struct TSafeCountable
  {
  };

  // The side record a counted object grows while it has weak references.
  class TAdditionalRefAndWeakCount
  {
  public:
    // Bit 0 of the flag word: the object is in at least one weak container.
    static constexpr uintptr_t IS_IN_A_WEAK_CONTAINER = TPointerAndFlags<TWeakAndRefCountable>::Flag1;

    ptrdiff_t FRefCountTimesTwo = 0;
    size_t FWeakCount = 0;
    TPointerAndFlags<TWeakAndRefCountable> FPointedObjectAndIsInAWeakContainerFlag;

    KOV_DECLARE_POOL_ALLOCATION(TAdditionalRefAndWeakCount)
  };

  // One word: odd, it is 2 x strong count + 1; even, the address of the side record.
  class TPackedRefAndWeakCount
  {
  public:
    bool IsPacked() const { return (FRefCountTimeTwoPlusOneOrAdditionalRefAndWeakCount & 1) != 0; }
    TAdditionalRefAndWeakCount* Additional() const
    {
      return IsPacked() ? nullptr : reinterpret_cast<TAdditionalRefAndWeakCount*>(FRefCountTimeTwoPlusOneOrAdditionalRefAndWeakCount);
    }
    // The word a strong reference adds 2 to: the packed word, or the record's count.
    ptrdiff_t& CountWord() { return IsPacked() ? FRefCountTimeTwoPlusOneOrAdditionalRefAndWeakCount : Additional()->FRefCountTimesTwo; }
    size_t RefCount() const
    {
      const ptrdiff_t word = IsPacked() ? FRefCountTimeTwoPlusOneOrAdditionalRefAndWeakCount : Additional()->FRefCountTimesTwo;
      return word > 1 ? size_t(word / 2) : 0;
    }
    // The first weak reference moves the strong count into a new side record.
    void AddWeakRef();
    // The last weak reference folds the strong count back into the word.
    void DecWeakRef();

    ptrdiff_t FRefCountTimeTwoPlusOneOrAdditionalRefAndWeakCount = 1;
  };

  void RemoveFromWeakContainers(const TWeakAndRefCountable* parObject);
  void OnTrackedObjectRefCountModified(const TWeakAndRefCountable* parObject);

  // The single-threaded counted base: one word per object while no weak container holds it.
  class TWeakAndRefCountable : public TSafeCountable
  {
  public:
    TWeakAndRefCountable() noexcept = default;
    // A copy is a new object: it starts uncounted and in no container.
    TWeakAndRefCountable(const TWeakAndRefCountable&) noexcept {}
    TWeakAndRefCountable& operator=(const TWeakAndRefCountable&) noexcept { return *this; }
    // An object that dies while still in weak containers leaves them, so none keeps its address.
    ~TWeakAndRefCountable()
    {
      if (!FRefCounts.IsPacked())
        RemoveFromWeakContainers(this);
    }

    // Leaves the weak containers, then deletes the object (through its virtual destructor when it has one).
    template <class T>
    static void on_refptr_release_reached_zero(const T* parObject, const TWeakAndRefCountable* parBase)
    {
      if (!parBase->FRefCounts.IsPacked())
        RemoveFromWeakContainers(parBase);
      delete const_cast<T*>(parObject);
    }

    mutable TPackedRefAndWeakCount FRefCounts;
  };

  // The thread-safe counted base: an atomic strong count.
  class TRefCountableThreadSafe : public TSafeCountable
  {
  public:
    TRefCountableThreadSafe() noexcept = default;
    TRefCountableThreadSafe(const TRefCountableThreadSafe&) noexcept {}
    TRefCountableThreadSafe& operator=(const TRefCountableThreadSafe&) noexcept { return *this; }

    template <class T>
    static void on_refptr_release_reached_zero(const T* parObject)
    {
      delete const_cast<T*>(parObject);
    }

    mutable std::atomic<uint32_t> FRefCounts{0};
  };

  class TWeakAndRefCountableThreadSafe;

  // The back-link record of a thread-safe counted object with weak bookkeeping.
  class TAddStructForWeakCountableThreadSafe : public TRefCountableThreadSafe
  {
  public:
    TWeakAndRefCountableThreadSafe* FPointedObject = nullptr;

    KOV_DECLARE_POOL_ALLOCATION(TAddStructForWeakCountableThreadSafe)
  };

  class TWeakAndRefCountableThreadSafe : public TRefCountableThreadSafe
  {
  public:
    static constexpr size_t CRITICAL_SECTION_COUNT = 32;
    // Built at static initialisation; no operation of the library takes them.
    static CSHandle::TCriticalSection* SCriticalSections();

    std::atomic<TAddStructForWeakCountableThreadSafe*> FAddStruct{nullptr};
  };

  // The simple counted base with a virtual destructor and a plain count.
  class TObjectWithRefcount
  {
  public:
    virtual ~TObjectWithRefcount() = default;
    void IncRef() { ++FRefcount; }
    // Deletes the object when the count reaches 0.
    void DecRef()
    {
      if (--FRefcount == 0)
        delete this;
    }

    uint32_t FRefcount = 0;
  };

  namespace KovPtrDetail_
  {
    template <class T>
    void AddRef(T* p)
    {
      if constexpr (std::is_base_of_v<TWeakAndRefCountable, T>)
        static_cast<const TWeakAndRefCountable*>(p)->FRefCounts.CountWord() += 2;
      else if constexpr (std::is_base_of_v<TRefCountableThreadSafe, T>)
        static_cast<const TRefCountableThreadSafe*>(p)->FRefCounts.fetch_add(1, std::memory_order_relaxed);
      else
        const_cast<std::remove_const_t<T>*>(p)->IncRef();
    }

    // The last release is rare: kept out of line so the common release stays small.
    template <class T>
    [[gnu::noinline]] void ReleaseReachedZero_(T* p)
    {
      if constexpr (std::is_base_of_v<TWeakAndRefCountable, T>)
        TWeakAndRefCountable::on_refptr_release_reached_zero(p, static_cast<const TWeakAndRefCountable*>(p));
      else
        // Through T, so a class can give its last release a meaning of its own.
        std::remove_const_t<T>::on_refptr_release_reached_zero(p);
    }

    template <class T>
    void Release(T* p)
    {
      if constexpr (std::is_base_of_v<TWeakAndRefCountable, T>)
      {
        ptrdiff_t& word = static_cast<const TWeakAndRefCountable*>(p)->FRefCounts.CountWord();
        word -= 2;
        if (word <= 1) [[unlikely]]
          ReleaseReachedZero_(p);
      }
      else if constexpr (std::is_base_of_v<TRefCountableThreadSafe, T>)
      {
        if (static_cast<const TRefCountableThreadSafe*>(p)->FRefCounts.fetch_sub(1, std::memory_order_acq_rel) == 1) [[unlikely]]
          ReleaseReachedZero_(p);
      }
      else
        const_cast<std::remove_const_t<T>*>(p)->DecRef();
    }
  }

  // Strong pointer: holds one reference on a non-null object.
  template <class T>
  class refptr
  {
  public:
    using element_type = T;

    refptr() noexcept : p_(nullptr) {}
    refptr(std::nullptr_t) noexcept : p_(nullptr) {}
    refptr(T* p) : p_(p)
    {
      if (p_ != nullptr)
        KovPtrDetail_::AddRef(p_);
    }
    refptr(const refptr& other) : refptr(other.p_) {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    refptr(const refptr<U>& other) : refptr(other.get())
    {
    }
    refptr(refptr&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    ~refptr()
    {
      if (p_ != nullptr)
        KovPtrDetail_::Release(p_);
    }

    // Takes the new reference before releasing the old one, so self-assignment is safe.
    refptr& operator=(T* p)
    {
      refptr(p).Swap(*this);
      return *this;
    }
    refptr& operator=(const refptr& other)
    {
      refptr(other).Swap(*this);
      return *this;
    }
    refptr& operator=(refptr&& other) noexcept
    {
      refptr(std::move(other)).Swap(*this);
      return *this;
    }

    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    T& operator*() const noexcept { return *p_; }
    bool operator!() const noexcept { return p_ == nullptr; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    void Swap(refptr& other) noexcept { std::swap(p_, other.p_); }

    friend bool operator<(const refptr& a, const refptr& b) noexcept { return a.p_ < b.p_; }
    friend bool operator==(const refptr& a, const refptr& b) noexcept { return a.p_ == b.p_; }

  private:
    T* p_;
  };

  // Plain non-owning pointer: counts nothing and keeps its address when the object dies.
  template <class T>
  class safeptr
  {
  public:
    using element_type = T;

    safeptr() noexcept : p_(nullptr) {}
    safeptr(std::nullptr_t) noexcept : p_(nullptr) {}
    safeptr(T* p) noexcept : p_(p) {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    safeptr(const refptr<U>& other) noexcept : p_(other.get())
    {
    }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    safeptr(const safeptr<U>& other) noexcept : p_(other.get())
    {
    }

    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    T& operator*() const noexcept { return *p_; }
    bool operator!() const noexcept { return p_ == nullptr; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    friend bool operator==(const safeptr& a, const safeptr& b) noexcept { return a.p_ == b.p_; }
    friend bool operator<(const safeptr& a, const safeptr& b) noexcept { return a.p_ < b.p_; }

  private:
    T* p_;
  };

  // Deletes an object placed in the long-lasting heap.
  template <class T>
  struct longlasting_deleter
  {
    void operator()(T* p) const { LongLastingDelete(p); }
  };

  // Sole owner of an object, deleted through Deleter.
  template <class T, class Deleter = boost::checked_deleter<T>>
  class scopedptr
  {
  public:
    using element_type = T;
    // Its only member is the pointer: containers move it as plain bytes.
    using TRelocateAsBytes = std::true_type;

    scopedptr() noexcept : ptr(nullptr) {}
    explicit scopedptr(T* p) noexcept : ptr(p) {}
    scopedptr(const scopedptr&) = delete;
    scopedptr& operator=(const scopedptr&) = delete;
    scopedptr(scopedptr&& other) noexcept : ptr(other.ptr) { other.ptr = nullptr; }
    scopedptr& operator=(scopedptr&& other) noexcept
    {
      if (this != &other)
        reset(std::exchange(other.ptr, nullptr));
      return *this;
    }
    ~scopedptr()
    {
      if (ptr != nullptr)
        Deleter()(ptr);
    }

    // Stores p, then deletes the old object.
    void reset(T* p = nullptr)
    {
      T* old = ptr;
      ptr = p;
      if (old != nullptr)
        Deleter()(old);
    }

    // Gives up ownership without deleting; the caller owns the object.
    [[nodiscard]] T* release() noexcept { return std::exchange(ptr, nullptr); }

    T* get() const noexcept { return ptr; }
    T* operator->() const noexcept { return ptr; }
    T& operator*() const noexcept { return *ptr; }
    bool operator!() const noexcept { return ptr == nullptr; }
    explicit operator bool() const noexcept { return ptr != nullptr; }

  private:
    T* ptr;
  };

  // Sole owner of an object placed in the long-lasting heap (placement new on LongLastingAlloc).
  template <class T>
  using longlasting_scopedptr = scopedptr<T, longlasting_deleter<T>>;
}
