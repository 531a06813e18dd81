// The default key functors of the hash containers: default_hash calls the
// hash_value that the key's type declares, default_equal its operator ==.
// A key type T accepts another argument type U for lookups by declaring
// hash_value_as(const U&, const T*) with the value hash_value(T) would give.
#pragma once
#include <cstddef>
#include <type_traits>
#include "KovCore/Headers/HashValueFunctions.h"

namespace Kovan
{
  namespace HashWrap
  {
    template <class T>
    struct default_hash
    {
      size_t operator()(const T& val) const noexcept(noexcept(hash_value(val)))
      {
        return hash_value(val);
      }

      // A lookup argument of another type: its hash_value_as for this key type
      // when one exists, else the hash of the key it converts to.
      template <class U>
        requires(!std::is_same_v<std::remove_cvref_t<U>, std::remove_cv_t<T>>)
      size_t operator()(const U& val) const
      {
        if constexpr (requires { hash_value_as(val, static_cast<const std::remove_cv_t<T>*>(nullptr)); })
          return hash_value_as(val, static_cast<const std::remove_cv_t<T>*>(nullptr));
        else
          return hash_value(static_cast<const T&>(val));
      }
    };

    template <class T>
    struct default_equal
    {
      // a is the stored key, b the argument.
      template <class T2>
      bool operator()(const T& a, const T2& b) const
      {
        // The cast is the conversion == itself applies here; it only keeps
        // mixed-sign integer lookups (an int on u32 keys) free of warnings.
        if constexpr (std::is_integral_v<T> && std::is_integral_v<T2> && sizeof(T) >= sizeof(int) && sizeof(T2) <= sizeof(T))
          return a == static_cast<T>(b);
        else
          return a == b;
      }
    };
  }
}
