// Answers of the user database on bytes from outside: the account read by login
// and by store id, the highest-id view and the automatic-login document. The
// readers must neither crash nor read or write out of bounds, and a failed read
// must say so.
#include <cstdint>
#include <string>

#include "ServerTools/Headers/DbRequestUserAccount.h"
#include "fuzz/FuzzRequire.h"
#include "fuzz/FuzzStartupQuietNetwork.h"

using namespace Kovan;
using namespace Kovan::Network;

using Kovan::Fuzzing::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* parData, size_t parSize)
{
  const std::string answer(reinterpret_cast<const char*>(parData), parSize);
  TDbRequestGetUserLoginInfo byLogin{estring("player")};
  byLogin.InterpretRequestResult(200, answer.c_str());
  TDbRequestGetUserLoginInfo byStore{uint64_t(42)};
  byStore.InterpretRequestResult(200, answer.c_str());
  // An answer without a whole account is an error. An escape can spell a key
  // without its plain bytes, so only answers with neither are known to lack it.
  const bool escapes = answer.find('\\') != std::string::npos;
  if (answer.find("passwd") == std::string::npos && !escapes)
    Require(byLogin.HasError() && byStore.HasError());
  TDbRequestGetHighestMmsId highest;
  highest.InterpretRequestResult(200, answer.c_str());
  TDbRequestGetAutoLogin autoLogin{estring("auto")};
  autoLogin.InterpretRequestResult(200, answer.c_str());
  if (answer.find("linked_account") == std::string::npos && !escapes)
    Require(autoLogin.HasError());
  return 0;
}
