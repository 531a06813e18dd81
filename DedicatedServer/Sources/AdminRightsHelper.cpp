/*
 * Admin rights are a vector of flags indexed by a lowercase letter's offset from 'a'.
 * InitRightList sizes the vector and clears every flag, AddRightsGranted sets the flags named in a
 * string, and HaveAccesToRight tests one letter against them.
 */
#include "DedicatedServer/Headers/AdminRightsHelper.h"

namespace Kovan
{
  namespace Dedicated
  {
    namespace TAdminRightsHelper
    {
      void InitRightList(TAdminRights* outRights)
      {
        outRights->clear();
        for (size_t i = 0; i < 27; ++i)
          outRights->push_back(false);
      }

      bool AddRightsGranted(const estring& parRightAsString, TAdminRights* outGrantedRights)
      {
        bool granted = false;
        for (size_t i = 0; i < parRightAsString.size(); ++i)
        {
          const char letter = parRightAsString.c_str()[i];
          // Any other character is skipped, so "ab!" grants a and b; the result stays false only
          // when no letter lands in the list.
          if (letter >= 'a' && letter <= 'z' && size_t(letter - 'a') < outGrantedRights->size())
          {
            (*outGrantedRights)[size_t(letter - 'a')] = true;
            granted = true;
          }
        }
        return granted;
      }

      bool HaveAccesToRight(uint32_t parRight, const TAdminRights& parGrantedRights)
      {
        if (parRight < 'a' || parRight > 'z' || parRight - 'a' >= parGrantedRights.size())
          return false;
        return parGrantedRights[parRight - 'a'];
      }
    }
  }
}
