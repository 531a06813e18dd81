// The process exit statuses of the program, and the two ways the library ends the
// process at once when it cannot go on.
#pragma once

namespace Kovan
{
  enum ExitCode
  {
    KOVAN_EXIT_SUCCESS = 0,
    KOVAN_EXIT_UNDEFINED_ERROR = 1,
    KOVAN_EXIT_ASKED_BY_USER = 2,
    KOVAN_EXIT_KOVLINK_INIT_ERROR = 3,
    KOVAN_EXIT_NOT_SUFFICIENT_OS_VERSION = 4,
    KOVAN_EXIT_OTHER_INSTANCE_ALREADY_EXISTS = 5,
    KOVAN_EXIT_CORE_DUMPED = 6,
    KOVAN_EXIT_CANT_INIT_GRAPHIC_ENGINE = 7,
    KOVAN_EXIT_ERROR_SET_BY_PYTHON = 8,
    KOVAN_EXIT_NECROPHILIA = 9,
    KOVAN_EXIT_KDF_ERROR = 10,
    KOVAN_EXIT_TIMEOUT_ERROR = 11,
    KOVAN_EXIT_GAME_DATA_CORRUPTED = 15,
    KOVAN_EXIT_MOD_GEN_FAILED = 16,
    KOVAN_EXIT_WINDOWS_SAFE_MODE = 17,
    KOVAN_EXIT_COMMAND_LAUNCHER_CHDIR_FAILED = 127,
    KOVAN_EXIT_COMMAND_LAUNCHER_EXECV_FAILED = 128,
    KOVAN_EXIT_COMMAND_LAUNCHER_EXECV_RETURNED = 129,
  };

  // Ends the process with parCode at once: no exit handler, no destructor, no flush.
  [[noreturn]] void AbortViolently(ExitCode parCode);
  // Ends the process with the abnormal-termination signal.
  [[noreturn]] void ReportErrorAndCrash();
}
