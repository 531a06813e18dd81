// Static storage for the one live instance of a class kept out of the heaps: the
// class's operator new hands the block out, refuses while it is taken (a second
// instance would be built over the live one), and its operator delete gives it back.
#pragma once
#include <atomic>
#include <cstddef>
#include <new>

namespace Kovan
{
  template <class T>
  class TSingleInstanceStorage
  {
  public:
    constexpr TSingleInstanceStorage() noexcept = default;
    TSingleInstanceStorage(const TSingleInstanceStorage&) = delete;
    TSingleInstanceStorage& operator=(const TSingleInstanceStorage&) = delete;

    void* Allocate(size_t parSize)
    {
      if (parSize > sizeof(FBytes) || FInUse.exchange(true))
        throw std::bad_alloc();
      return FBytes;
    }
    void Deallocate(void* parPointer) noexcept
    {
      if (parPointer == FBytes)
        FInUse.store(false);
    }

  private:
    alignas(T) unsigned char FBytes[sizeof(T)] = {};
    std::atomic<bool> FInUse{false};
  };
}
