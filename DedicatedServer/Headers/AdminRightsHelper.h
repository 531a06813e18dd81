// Administrator rights: one flag per lower-case letter, granted by the letters
// of an "admins.ini" value ("1234567=lpskbua"). The letters the server checks:
// l launch and cancel_launch, p setpvar on anybody, s setsvar as an
// administrator, k kick, b ban and remove_ai, u unban, a add_ai.
#pragma once
#include <cstdint>

#include "KovCore/Headers/FixedSizeArray.h"
#include "KovCore/Headers/KovString.h"

namespace Kovan
{
  namespace Dedicated
  {
    // Entry i stands for the letter 'a' + i; the 27th is never used.
    using TAdminRights = TMaxSizedArray<bool, 27>;

    namespace TAdminRightsHelper
    {
      // Makes 27 entries, all false.
      void InitRightList(TAdminRights* outRights);
      // Grants every lower-case ASCII letter of the text, skipping any other
      // character; true when at least one letter was granted.
      bool AddRightsGranted(const estring& parRightAsString, TAdminRights* outGrantedRights);
      // The entry of a letter 'a' to 'z'; false for any other code.
      bool HaveAccesToRight(uint32_t parRight, const TAdminRights& parGrantedRights);
    }
  }
}
