// Reads the player variables an "add_ai" command gives the new AI: a JSON object
// whose members name variables.
#pragma once
#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/PerformanceContainers.h"

namespace Kovan
{
  namespace Dedicated
  {
    // Every member of an object root becomes name -> value: the member's text
    // for a JSON string, the empty text for any other value; a later member of
    // the same name overwrites. Text that is not JSON, or a root that is not an
    // object, gives nothing.
    void ReadAIProperties(const estring& parJson, TFastHashMap<estring, estring>& outProperties);
  }
}
