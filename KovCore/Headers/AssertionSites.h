// The process-wide tables of assertion sites: the sites the assertion report
// ignores, and the per-site counts before a site is ignored. Both are built
// before main by the core's static initialiser and destroyed at exit.
#pragma once
#include "KovCore/Headers/Assertion.h"
#include "KovCore/Headers/PerformanceContainers.h"

namespace Kovan
{
  using TAssertsToIgnoreSet = TFastHashSet<TAssertKey, HashWrap::default_hash<TAssertKey>, HashWrap::default_equal<TAssertKey>, allocator<TAssertKey>>;
  using TAssertsCountMap =
    TFastHashMap<TAssertKey, int, HashWrap::default_hash<TAssertKey>, HashWrap::default_equal<TAssertKey>, allocator<TAssertKey>>;

  // Guarded by the assertion critical section.
  extern TAssertsToIgnoreSet AssertsToIgnore;
  extern TAssertsCountMap AssertsCountBeforeIgnore;
}
