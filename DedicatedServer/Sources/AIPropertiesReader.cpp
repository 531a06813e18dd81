#include "DedicatedServer/Headers/AIPropertiesReader.h"

#include <yajl/yajl_tree.h>

namespace Kovan
{
  namespace Dedicated
  {
    void ReadAIProperties(const estring& parJson, TFastHashMap<estring, estring>& outProperties)
    {
      // yajl reads up to a NUL: text with an embedded NUL is not the JSON it claims to be.
      if (estring(parJson.c_str()).size() != parJson.size())
        return;
      char error[1024];
      yajl_val root = yajl_tree_parse(parJson.c_str(), error, sizeof(error));
      if (root == nullptr)
        return;
      if (YAJL_IS_OBJECT(root))
        for (size_t i = 0; i < root->u.object.len; ++i)
        {
          yajl_val value = root->u.object.values[i];
          outProperties.Insert_OverwriteIFN(estring(root->u.object.keys[i]), YAJL_IS_STRING(value) ? estring(YAJL_GET_STRING(value)) : estring());
        }
      yajl_tree_free(root);
    }
  }
}
