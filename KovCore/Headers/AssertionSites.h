// The process-wide tables of assertion sites: the sites the assertion report
// ignores, and the per-site counts before a site is ignored. Both are built
// before main by the core's static initialiser and destroyed at exit.
#pragma once
#include <cstddef>
#include <type_traits>

#include "KovCore/Headers/HashValueFunctions.h"
#include "KovCore/Headers/PerformanceContainers.h"

namespace Kovan
{
  // An assertion site: the texts are the site's literals, told apart by address.
  struct TAssertKey
  {
    const char* file;
    const char* message;
    ptrdiff_t line;

    friend bool operator==(const TAssertKey&, const TAssertKey&) = default;
  };
  static_assert(sizeof(TAssertKey) == 24 && std::has_unique_object_representations_v<TAssertKey>, "hashed as its 24 bytes");

  // djb2 over the key's bytes (the two addresses and the line), all 32 bits.
  inline size_t hash_value(const TAssertKey& parKey) noexcept { return hash_value_as_memory(parKey); }

  using TAssertsToIgnoreSet = TFastHashSet<TAssertKey, HashWrap::default_hash<TAssertKey>, HashWrap::default_equal<TAssertKey>, allocator<TAssertKey>>;
  using TAssertsCountMap =
    TFastHashMap<TAssertKey, int, HashWrap::default_hash<TAssertKey>, HashWrap::default_equal<TAssertKey>, allocator<TAssertKey>>;

  // Guarded by the assertion critical section.
  extern TAssertsToIgnoreSet AssertsToIgnore;
  extern TAssertsCountMap AssertsCountBeforeIgnore;
}
