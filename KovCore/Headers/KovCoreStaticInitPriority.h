// The order of the core's static initialisers, in a header of its own so that the
// low files that prepare globals before main need not include the core start-up.
#pragma once

namespace Kovan
{
  // The order of the core's static initialisation. C++ leaves the order of initialisers
  // across files open; each file that prepares core globals before main gives its
  // initialiser one of these priorities, so the linker runs them in this order and all
  // of them ahead of every default-priority initialiser of the program. Globals that
  // can be constant-initialised (constinit) need no step: they hold their value from load.
  enum TKovCoreStaticInitPriority : int
  {
    // Memory domain, empty string slices, raw-pool listing locks. 101 is the first
    // priority open to programs (GCC keeps 0 to 100).
    KOVCORE_INIT_PRIORITY_EARLY_TABLES = 101,
    // The core main unit: fill pattern, clock constants, the shared lock tables of
    // counted objects, token character tables, assertion tables.
    KOVCORE_INIT_PRIORITY_CORE_MAIN = 102,
    KOVCORE_INIT_PRIORITY_ALLOCATION = 103,
    KOVCORE_INIT_PRIORITY_CALLSTACK_SYMBOLS = 104,
    // The shut-down critical sections.
    KOVCORE_INIT_PRIORITY_CRITICAL_SECTIONS = 105,
    KOVCORE_INIT_PRIORITY_CORE_MAIN_LATE = 106,
  };
}
