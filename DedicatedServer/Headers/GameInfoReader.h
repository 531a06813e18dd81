// Reads the game information the match-making server sends (a JSON object):
// only members whose value is a JSON string are taken.
#pragma once
#include <map>

#include "KovCore/Headers/KovString.h"

namespace Kovan
{
  namespace Dedicated
  {
    // False when the text is not JSON. For an object root, every string member
    // lands in outMembers (a repeated name keeps its last value); members of
    // other types, and every member of a non-object root, are ignored.
    bool ReadGameInfoStrings(const estring& parJson, std::map<estring, estring>& outMembers);
  }
}
