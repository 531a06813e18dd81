#include "DedicatedServer/Headers/WriteGameResultInDatabase.h"

#include "KovCore/Headers/StringFormat.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"

namespace Kovan
{
  namespace Dedicated
  {
    TWriteGameResultInDatabase::TWriteGameResultInDatabase(Network::TNetworkOperationManager* parOperationManager,
                                                           Network::THttpRequestManager* parHttpRequestManager, const estring& parURL,
                                                           const estring& parGameDataInJSon, const estring& parLogin, const estring& parKey,
                                                           double parTimeOutMs)
      : THttpRequestPostJSON(parOperationManager, parHttpRequestManager, parURL, nullptr), FGameDataInJSon(parGameDataInJSon)
    {
      FTimeOut = parTimeOutMs;
      AddPostParam("game", FGameDataInJSon);
      AddPostParam("login", parLogin);
      AddPostParam("password", parKey);
    }

    void TWriteGameResultInDatabase::VirtualOnOperationTerminated()
    {
      Network::NetworkLog(Network::LogSeverity::info,
                          ("TWriteGameResultInDatabase::VirtualOnOperationTerminated() -> result: " + Format("%1", GetHttpResultCode())).c_str());
    }

    void TWriteGameResultInDatabase::VirtualOnOperationTimeout()
    {
      Network::NetworkLog(Network::LogSeverity::warn, "TWriteGameResultInDatabase::VirtualOnOperationTimeout() -> game result not delivered");
    }

    void TWriteGameResultInDatabase::VirtualOnOperationKilled()
    {
      Network::NetworkLog(Network::LogSeverity::warn, "TWriteGameResultInDatabase::VirtualOnOperationKilled() -> game result not delivered");
    }
  }
}
