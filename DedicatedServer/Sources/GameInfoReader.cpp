#include "DedicatedServer/Headers/GameInfoReader.h"

#include <yajl/yajl_tree.h>

namespace Kovan
{
  namespace Dedicated
  {
    bool ReadGameInfoStrings(const estring& parJson, std::map<estring, estring>& outMembers)
    {
      outMembers.clear();
      // yajl reads up to a NUL: text with an embedded NUL is not the JSON it claims to be.
      if (estring(parJson.c_str()).size() != parJson.size())
        return false;
      char error[2048];
      yajl_val root = yajl_tree_parse(parJson.c_str(), error, sizeof(error));
      if (root == nullptr)
        return false;
      if (YAJL_IS_OBJECT(root))
      {
        for (size_t i = 0; i < root->u.object.len; ++i)
        {
          yajl_val value = root->u.object.values[i];
          if (YAJL_IS_STRING(value))
            outMembers[estring(root->u.object.keys[i])] = estring(YAJL_GET_STRING(value));
        }
      }
      yajl_tree_free(root);
      return true;
    }
  }
}
