/*
 * Starts and cleans up the core library in its light form.
 */
#include "DedicatedServer/Headers/ServerProcess.h"

#include "KovCore/Headers/KovCoreMain.h"

namespace Kovan
{
  namespace Dedicated
  {
    void InitKovCore() { KovCore_StartupLight(); }

    void DeInitKovCore() { KovCore_CleanupLight(); }
  }
}
