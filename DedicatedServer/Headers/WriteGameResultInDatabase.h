// The end-of-game result posted to the game-reporting endpoint: a multipart form
// of three parts in this order, "game" (the result JSON), "login" and "password"
// (the server's login and key). Its outcome is only logged, and the key never is.
// Certificates are checked; the post's one bound is its own time-out. A post
// that ends without a 2xx answer (an error status, or none: libcurl's error is
// given), cut by its time-out or killed at exit is a result lost: it is said at
// warning severity ("... -> game result not delivered").
#pragma once
#include "KovCore/Headers/KovString.h"
#include "ServerTools/Headers/HttpRequest.h"

namespace Kovan
{
  namespace Dedicated
  {
    class TWriteGameResultInDatabase : public Network::THttpRequestPostJSON
    {
    public:
      TWriteGameResultInDatabase(Network::TNetworkOperationManager* parOperationManager, Network::THttpRequestManager* parHttpRequestManager,
                                 const estring& parURL, const estring& parGameDataInJSon, const estring& parLogin, const estring& parKey,
                                 double parTimeOutMs = TIME_OUT_MS);

      bool VirtualOnCurlHandleAvailable() override;
      void VirtualOnOperationTerminated() override;
      void VirtualOnOperationTimeout() override;
      void VirtualOnOperationKilled() override;

      const estring& GetGameDataInJSon() const noexcept { return FGameDataInJSon; }

    private:
      estring FGameDataInJSon;
    };
  }
}
