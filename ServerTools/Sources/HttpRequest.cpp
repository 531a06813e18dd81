#include "ServerTools/Headers/HttpRequest.h"

#include <curl/curl.h>

#include "KovNetworkBase/Headers/NetworkHooks.h"

#include <algorithm>

namespace Kovan
{
  namespace Network
  {
    namespace
    {
      THttpTransferSettings& Settings_()
      {
        static THttpTransferSettings settings;
        return settings;
      }

      // The header of every upload: a CouchDB-compatible server reads a document
      // body only when it is labelled as JSON. Static, so no list is ever allocated.
      char sJsonContentTypeText_[] = "Content-Type: application/json";
      curl_slist sJsonContentType_ = {sJsonContentTypeText_, nullptr};
    }

    void SetHttpTransferSettings(const THttpTransferSettings& parSettings) { Settings_() = parSettings; }
    const THttpTransferSettings& GetHttpTransferSettings() { return Settings_(); }

    // ------------------------------------------------------------ transfer toolkit

    namespace HttpTransfer
    {
      CURLM* CreateMulti() { return curl_multi_init(); }
      void DestroyMulti(CURLM* parMulti) { curl_multi_cleanup(parMulti); }
      CURL* CreateEasy() { return curl_easy_init(); }
      void DestroyEasy(CURL* parEasy) { curl_easy_cleanup(parEasy); }

      void ApplySettings(CURL* parEasy)
      {
        const THttpTransferSettings& settings = Settings_();
        // Plain HTTP and HTTPS only, also after a redirect: a URL never reaches
        // files, mail or any other scheme libcurl knows.
        curl_easy_setopt(parEasy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(parEasy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(parEasy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(parEasy, CURLOPT_CONNECTTIMEOUT, settings.ConnectTimeoutSeconds);
        curl_easy_setopt(parEasy, CURLOPT_TIMEOUT, settings.TransferTimeoutSeconds);
        curl_easy_setopt(parEasy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(parEasy, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!settings.CaFile.empty())
          curl_easy_setopt(parEasy, CURLOPT_CAINFO, settings.CaFile.c_str());
      }

      void PrepareTransfer(CURL* parEasy, const char* parURL, TWriteFunction parWrite, void* parWriteData, TReadFunction parRead,
                           void* parReadData, size_t parUploadSize)
      {
        ApplySettings(parEasy);
        curl_easy_setopt(parEasy, CURLOPT_URL, parURL);
        curl_easy_setopt(parEasy, CURLOPT_READFUNCTION, parRead);
        curl_easy_setopt(parEasy, CURLOPT_READDATA, parReadData);
        curl_easy_setopt(parEasy, CURLOPT_WRITEFUNCTION, parWrite);
        curl_easy_setopt(parEasy, CURLOPT_WRITEDATA, parWriteData);
        if (parUploadSize > 0)
        {
          curl_easy_setopt(parEasy, CURLOPT_UPLOAD, 1L);
          curl_easy_setopt(parEasy, CURLOPT_INFILESIZE_LARGE, curl_off_t(parUploadSize));
          curl_easy_setopt(parEasy, CURLOPT_HTTPHEADER, &sJsonContentType_);
        }
        else
        {
          // The handle keeps its options between transfers: undo an earlier upload.
          curl_easy_setopt(parEasy, CURLOPT_UPLOAD, 0L);
          curl_easy_setopt(parEasy, CURLOPT_HTTPGET, 1L);
          curl_easy_setopt(parEasy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
        }
      }

      void Attach(CURLM* parMulti, CURL* parEasy) { curl_multi_add_handle(parMulti, parEasy); }
      void Detach(CURLM* parMulti, CURL* parEasy) { curl_multi_remove_handle(parMulti, parEasy); }

      int Perform(CURLM* parMulti)
      {
        int running = 0;
        curl_multi_perform(parMulti, &running);
        return running;
      }

      bool NextFinished(CURLM* parMulti, CURL*& outEasy, int& outResult)
      {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(parMulti, &left))
        {
          if (message->msg != CURLMSG_DONE)
            continue;
          outEasy = message->easy_handle;
          outResult = int(message->data.result);
          return true;
        }
        return false;
      }

      long ResponseCode(CURL* parEasy)
      {
        long code = 0;
        if (curl_easy_getinfo(parEasy, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK)
          return 0;
        return code;
      }

      const char* ErrorText(int parResult) { return curl_easy_strerror(CURLcode(parResult)); }

      estring Escape(const estring& parText)
      {
        char* escaped = curl_easy_escape(nullptr, parText.c_str(), int(parText.size()));
        if (escaped == nullptr)
          return estring();
        estring result(escaped);
        curl_free(escaped);
        return result;
      }
    }

    // --------------------------------------------------------------- request

    THttpRequest::THttpRequest(TNetworkOperationManager* parOperationManager, THttpRequestManager* parHttpRequestManager)
      : TOperationWithTimeOut(parOperationManager, TIME_OUT_MS), FCurl(nullptr), FURL(), FDataReceived(), FHttpRequestManager(parHttpRequestManager),
        FDateRequestLaunched(), FHttpResultCode(0), FBytesReceived(0)
    {
    }

    THttpRequest::~THttpRequest() = default;

    size_t THttpRequest::OnDataReceived(char* parData, size_t parSize)
    {
      if (parSize > GetHttpTransferSettings().MaxBodyBytes - std::min(FBytesReceived, GetHttpTransferSettings().MaxBodyBytes))
        return 0;  // libcurl aborts the transfer
      FDataReceived.write(parData, std::streamsize(parSize));
      FBytesReceived += parSize;
      return parSize;
    }

    estring THttpRequest::GetDataReceived() const
    {
      const auto text = FDataReceived.str();
      return estring(text.data(), text.size());
    }

    void THttpRequest::SetTransferOutcome_(int parCurlResult, long parResponseCode)
    {
      if (parCurlResult == CURLE_OK)
      {
        FHttpResultCode = int(parResponseCode);
        return;
      }
      FHttpResultCode = 0;
      FDataReceived.str({});
      FBytesReceived = 0;
    }

    bool THttpRequest::OnCurlHandleAvailable()
    {
      FDateRequestLaunched = FOperationManager->Now();
      return VirtualOnCurlHandleAvailable();
    }

    bool THttpRequest::OnOperationLaunched()
    {
      FHttpRequestManager->RegisterHttpRequest(this);
      return true;
    }

    void THttpRequest::OnTerminated()
    {
      VirtualOnOperationTerminated();
      FHttpRequestManager->UnregisterHttpRequest(this);
    }

    void THttpRequest::OnTimeOut()
    {
      VirtualOnOperationTimeout();
      FHttpRequestManager->UnregisterHttpRequest(this);
    }

    void THttpRequest::OnKilled()
    {
      VirtualOnOperationKilled();
      FHttpRequestManager->UnregisterHttpRequest(this);
    }

    size_t CurlCallback(char* ptr, size_t size, size_t nmemb, void* userdata)
    {
      // size is 1 for body data; the product cannot overflow for what libcurl hands over.
      return static_cast<THttpRequest*>(userdata)->OnDataReceived(ptr, size * nmemb);
    }

    bool HttpGlobalInit() { return curl_global_init(CURL_GLOBAL_SSL) == CURLE_OK; }
    void HttpGlobalCleanup() { curl_global_cleanup(); }

    // --------------------------------------------------------------- manager

    THttpRequestManager::THttpRequestManager() : FMultiCurl(curl_multi_init())
    {
      if (FMultiCurl == nullptr)
      {
        NetworkLog(LogSeverity::warn, "Couldn't initialize CURL. The error code has been lost, debug the curl_global_init call in main to retrieve it.");
        return;
      }
      for (int i = 0; i < HANDLE_COUNT; ++i)
      {
        CURL* handle = curl_easy_init();
        if (handle == nullptr)
        {
          NetworkLog(LogSeverity::warn, "Couldn't get CURL handle.");
          break;
        }
        FAvailableHandle.push_front(handle);
      }
    }

    THttpRequestManager::~THttpRequestManager()
    {
      if (FMultiCurl != nullptr)
        curl_multi_cleanup(FMultiCurl);
      for (CURL* handle : FAvailableHandle)
        curl_easy_cleanup(handle);
    }

    void THttpRequestManager::RegisterHttpRequest(THttpRequest* parRequest)
    {
      if (FMultiCurl != nullptr && parRequest->FCurl == nullptr)
        FPendingRequest.push_back(parRequest);
    }

    void THttpRequestManager::RemovePending_(THttpRequest* parRequest)
    {
      auto found = std::find(FPendingRequest.begin(), FPendingRequest.end(), parRequest);
      if (found != FPendingRequest.end())
        FPendingRequest.erase_DontPreserveOrder(size_t(found - FPendingRequest.begin()));
    }

    void THttpRequestManager::UnregisterHttpRequest(THttpRequest* parRequest)
    {
      if (FMultiCurl == nullptr)
        return;
      RemovePending_(parRequest);
      if (CURL* handle = parRequest->FCurl)
      {
        curl_multi_remove_handle(FMultiCurl, handle);
        FAvailableHandle.push_front(handle);
        parRequest->FCurl = nullptr;
        FUsedHandleToRequest.erase(handle);
      }
    }

    void THttpRequestManager::ProcessRequests()
    {
      if (FMultiCurl == nullptr)
        return;
      if (!FUsedHandleToRequest.empty())
      {
        const int running = HttpTransfer::Perform(FMultiCurl);
        if (size_t(running) < FUsedHandleToRequest.size())
        {
          CURL* handle = nullptr;
          int result = 0;
          while (HttpTransfer::NextFinished(FMultiCurl, handle, result))
          {
            THttpRequest** found = FUsedHandleToRequest.GetIFP(handle);
            if (found == nullptr)
              continue;  // a handle already given back: nothing waits for it
            THttpRequest* request = *found;
            request->SetTransferOutcome_(result, HttpTransfer::ResponseCode(handle));
            request->RequestTerminate();
          }
        }
      }
      AssignAvailableHandleToPendingRequest();
    }

    void THttpRequestManager::AssignAvailableHandleToPendingRequest()
    {
      if (FMultiCurl == nullptr)
        return;
      while (!FAvailableHandle.empty() && !FPendingRequest.empty())
      {
        THttpRequest* request = FPendingRequest.front();
        CURL* handle = FAvailableHandle.front();
        curl_easy_reset(handle);
        HttpTransfer::ApplySettings(handle);
        request->FCurl = handle;
        request->FDateRequestLaunched = request->FOperationManager->Now();
        if (!request->VirtualOnCurlHandleAvailable())
        {
          request->FCurl = nullptr;
          // Leaves the pending list as it ends, its place taken by the last one.
          request->SetTransferOutcome_(CURLE_OK, 0);
          request->RequestTerminate();
          continue;
        }
        curl_multi_add_handle(FMultiCurl, handle);
        FUsedHandleToRequest.Insert_OverwriteIFN(handle, request);
        FPendingRequest.erase(size_t(0));
        FAvailableHandle.pop_front();
      }
    }

    // ------------------------------------------------------- general purpose

    THttpRequestGetJSON::THttpRequestGetJSON(TNetworkOperationManager* parOperationManager, THttpRequestManager* parHttpRequestManager,
                                             const estring& parURL, IHttpRequestResult* parCallback)
      : THttpRequest(parOperationManager, parHttpRequestManager), FCallback(parCallback)
    {
      FURL = parURL;
    }

    bool THttpRequestGetJSON::VirtualOnCurlHandleAvailable()
    {
      if (FCurl == nullptr)
        return false;
      curl_easy_setopt(FCurl, CURLOPT_URL, FURL.c_str());
      curl_easy_setopt(FCurl, CURLOPT_WRITEFUNCTION, &CurlCallback);
      curl_easy_setopt(FCurl, CURLOPT_WRITEDATA, static_cast<THttpRequest*>(this));
      return true;
    }

    void THttpRequestGetJSON::VirtualOnOperationTerminated()
    {
      if (FCallback == nullptr)
        return;
      FCallback->OnHttpRequestResult(FHttpResultCode == 200 ? Success : Failed, FHttpResultCode, GetDataReceived());
    }

    void THttpRequestGetJSON::VirtualOnOperationTimeout()
    {
      if (FCallback != nullptr)
        FCallback->OnHttpRequestResult(Timeout, 0, estring());
    }

    void THttpRequestGetJSON::VirtualOnOperationKilled()
    {
      if (FCallback != nullptr)
        FCallback->OnHttpRequestResult(Killed, 0, estring());
    }

    THttpRequestPostJSON::THttpRequestPostJSON(TNetworkOperationManager* parOperationManager, THttpRequestManager* parHttpRequestManager,
                                               const estring& parURL, IHttpRequestResult* parCallback)
      : THttpRequestGetJSON(parOperationManager, parHttpRequestManager, parURL, parCallback), FForm(nullptr)
    {
    }

    THttpRequestPostJSON::~THttpRequestPostJSON()
    {
      if (FForm != nullptr)
        curl_mime_free(FForm);
    }

    void THttpRequestPostJSON::AddPostParam(const char* parKey, const estring& parValue)
    {
      FFields.push_back(KovPair<estring, estring>(estring(parKey), parValue));
    }

    bool THttpRequestPostJSON::VirtualOnCurlHandleAvailable()
    {
      if (!THttpRequestGetJSON::VirtualOnCurlHandleAvailable())
        return false;
      if (FFields.empty())
        return true;
      // The form is built on the handle that carries it, once one is assigned.
      if (FForm == nullptr)
      {
        FForm = curl_mime_init(FCurl);
        if (FForm == nullptr)
          return false;
        for (const auto& field : FFields)
        {
          curl_mimepart* part = curl_mime_addpart(FForm);
          if (part == nullptr || curl_mime_name(part, field.first.c_str()) != CURLE_OK ||
              curl_mime_data(part, field.second.c_str(), field.second.size()) != CURLE_OK)
            return false;
        }
      }
      curl_easy_setopt(FCurl, CURLOPT_MIMEPOST, FForm);
      return true;
    }
  }
}
