#include "KovCore/Headers/ObjectId.h"

namespace Kovan
{
  // Constant-initialised: valid before any dynamic initialiser of the process runs.
  constinit const TObjectId staticInvalidObjectId{TNullObjectIdTag()};

  const TObjectId& TObjectId::Invalid() { return staticInvalidObjectId; }
}
