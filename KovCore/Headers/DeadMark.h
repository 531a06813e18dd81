// WriteDeadMark: a store a destructor makes for whoever reads the object after it
// (a guard check, a debugger, a memory dump). An optimising compiler drops plain
// stores to an object whose lifetime ends right after them, so these go through a
// volatile access, which it must keep.
#pragma once
#include <type_traits>

namespace Kovan
{
  // Writes parMark into parField even when the object dies at once; for destructors only.
  template <class T>
  inline void WriteDeadMark(T& parField, std::type_identity_t<T> parMark) noexcept
  {
    static_assert(std::is_scalar_v<T>, "a mark is one scalar: a word, a flag or a pointer");
    *static_cast<volatile T*>(&parField) = parMark;
  }
}
