// Kills every operation still running on a manager when it goes out of scope.
// Declared right after the locals a test's operations report to, it ends them on
// any way out of the body (a failed ASSERT, a pump that gave up) while those
// locals still live, instead of in the fixture's teardown once they are gone.
// A body that ended its operations leaves nothing for it to do.
#pragma once
#include "KovNetworkBase/Headers/OperationWithTimeOut.h"

namespace Kovan::Testing
{
  class TOperationsEndGuard
  {
  public:
    explicit TOperationsEndGuard(Kovan::Network::TNetworkOperationManager& parManager) : FManager(parManager) {}
    ~TOperationsEndGuard() { FManager.KillAllOperations(true); }

    TOperationsEndGuard(const TOperationsEndGuard&) = delete;
    TOperationsEndGuard& operator=(const TOperationsEndGuard&) = delete;

  private:
    Kovan::Network::TNetworkOperationManager& FManager;
  };
}
