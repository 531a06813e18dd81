// A whole user document from outside, read and written back: whatever the
// answer, a read that succeeds gives members that write back as a JSON object
// with the same members, or (too deep for the generator) as no document at all.
#include <yajl/yajl_tree.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ServerTools/Headers/DbRequestUserInfos.h"
#include "fuzz/FuzzRequire.h"
#include "fuzz/FuzzStartupQuietNetwork.h"

using namespace Kovan;
using namespace Kovan::Network;

using Kovan::Fuzzing::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* parData, size_t parSize)
{
  const std::string answer(reinterpret_cast<const char*>(parData), parSize);
  TDbRequestGetUserInfos read(estring("userdb"), estring("user"));
  read.InterpretRequestResult(200, answer.c_str());
  if (read.HasError())
    return 0;
  std::vector<KovPair<estring, yajl_val>> members;
  for (const auto& entry : read.GetUserInfos())
    members.emplace_back(entry.first, entry.second);
  TDbRequestSetUserInfos write(estring("userdb"), estring("user"), {members.data(), members.size()});
  const estring& document = write.GetDocument();
  if (document.empty())
    return 0;
  yajl_val back = yajl_tree_parse(document.c_str(), nullptr, 0);
  Require(back != nullptr && YAJL_IS_OBJECT(back) && back->u.object.len == members.size());
  yajl_tree_free(back);
  return 0;
}
