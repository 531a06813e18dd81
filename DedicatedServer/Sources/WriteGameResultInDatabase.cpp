/*
 * Sends a finished game's JSON record to a web endpoint as a POST with login and key fields, and
 * only logs how it ended. The constructor queues the three fields and sets the operation's
 * time-out. The curl hook then lifts libcurl's transfer limit. The terminated, time-out and killed
 * callbacks report the outcome: info for a 2xx reply, a warning for any loss.
 */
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
      // The operation's own limit, kept apart from libcurl's transfer limit, which the curl hook
      // below turns off.
      FTimeOut = parTimeOutMs;
      AddPostParam("game", FGameDataInJSon);
      AddPostParam("login", parLogin);
      AddPostParam("password", parKey);
    }

    bool TWriteGameResultInDatabase::VirtualOnCurlHandleAvailable()
    {
      // The base prepares the handle first; when it fails, the transfer limit is left alone and
      // the failure is passed on.
      if (!THttpRequestPostJSON::VirtualOnCurlHandleAvailable())
        return false;
      // The post's one bound is its own time-out, which says the result was
      // lost: libcurl's transfer limit would end it first as a mere failure.
      Network::HttpTransfer::SetTransferTimeout(FCurl, 0);
      return true;
    }

    void TWriteGameResultInDatabase::VirtualOnOperationTerminated()
    {
      const int status = GetHttpResultCode();
      if (status >= 200 && status < 300)
      {
        Network::NetworkLog(Network::LogSeverity::info,
                            ("TWriteGameResultInDatabase::VirtualOnOperationTerminated() -> result: " + Format("%1", status)).c_str());
        return;
      }
      // Any other end loses the result: said as loudly as a time-out, with why.
      estring reason;
      // The cause is chosen in order: a transport error's text, else the HTTP status, else a fixed
      // text. For example, a 503 reply over a good transfer logs "HTTP 503", while status 0 with
      // no transport error means no request was made.
      if (GetTransferResult() != 0)
      {
        const std::string text = GetTransferErrorText();
        reason = estring(text.c_str(), text.size());
      }
      else if (status != 0)
        reason = "HTTP " + Format("%1", status);
      else
        reason = "the request could not be made";
      Network::NetworkLog(Network::LogSeverity::warn,
                          ("TWriteGameResultInDatabase::VirtualOnOperationTerminated() -> game result not delivered (" + reason + ")").c_str());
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
