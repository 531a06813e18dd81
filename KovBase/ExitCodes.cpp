/*
 * Implements the two immediate process exits: _exit with the code's integer value, or std::abort.
 */
#include "KovBase/ExitCodes.h"

#include <cstdlib>
#include <unistd.h>

namespace Kovan
{
  void AbortViolently(ExitCode parCode) { _exit(static_cast<int>(parCode)); }

  void ReportErrorAndCrash() { std::abort(); }
}
