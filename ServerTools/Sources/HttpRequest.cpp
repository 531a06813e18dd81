#include "ServerTools/Headers/HttpRequest.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "ServerTools/Headers/HostLookup.h"
#include "ServerTools/Headers/HttpUrl.h"

#include <algorithm>
#include <atomic>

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

    namespace
    {
      // libcurl is loaded by the first transfer, not with the program: with the
      // TLS, LDAP and Kerberos libraries it brings, it is about half of what an
      // idle server holds in memory, and a server nobody has joined yet makes no
      // HTTP request. The calls below are the only ones this file makes.
      struct TCurlApi_
      {
        decltype(&::curl_global_init) global_init;
        decltype(&::curl_global_cleanup) global_cleanup;
        decltype(&::curl_multi_init) multi_init;
        decltype(&::curl_multi_cleanup) multi_cleanup;
        decltype(&::curl_multi_add_handle) multi_add_handle;
        decltype(&::curl_multi_remove_handle) multi_remove_handle;
        decltype(&::curl_multi_perform) multi_perform;
        decltype(&::curl_multi_info_read) multi_info_read;
        decltype(&::curl_easy_init) easy_init;
        decltype(&::curl_easy_cleanup) easy_cleanup;
        decltype(&::curl_easy_reset) easy_reset;
        decltype(&::curl_easy_setopt) easy_setopt;
        decltype(&::curl_easy_getinfo) easy_getinfo;
        decltype(&::curl_easy_strerror) easy_strerror;
        decltype(&::curl_easy_escape) easy_escape;
        decltype(&::curl_free) free;
        decltype(&::curl_mime_init) mime_init;
        decltype(&::curl_mime_free) mime_free;
        decltype(&::curl_mime_addpart) mime_addpart;
        decltype(&::curl_mime_name) mime_name;
        decltype(&::curl_mime_data) mime_data;
        decltype(&::curl_slist_append) slist_append;
        decltype(&::curl_slist_free_all) slist_free_all;
      };

      template <typename TFunction>
      bool Resolve_(void* parLibrary, const char* parName, TFunction& outFunction)
      {
        outFunction = reinterpret_cast<TFunction>(dlsym(parLibrary, parName));
        return outFunction != nullptr;
      }

      // Loads and sets up libcurl once; null (logged once) when it cannot be.
      const TCurlApi_* LoadCurl_()
      {
        // The one the project builds against (libcurl 7.88, OpenSSL flavour).
        void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
        {
          const char* reason = dlerror();
          NetworkLog(LogSeverity::error, (estring("Couldn't load libcurl, HTTP requests will fail : ") + (reason != nullptr ? reason : "")).c_str());
          return nullptr;
        }
        static TCurlApi_ api;
        const bool resolved = Resolve_(library, "curl_global_init", api.global_init) && Resolve_(library, "curl_global_cleanup", api.global_cleanup) &&
                              Resolve_(library, "curl_multi_init", api.multi_init) && Resolve_(library, "curl_multi_cleanup", api.multi_cleanup) &&
                              Resolve_(library, "curl_multi_add_handle", api.multi_add_handle) &&
                              Resolve_(library, "curl_multi_remove_handle", api.multi_remove_handle) &&
                              Resolve_(library, "curl_multi_perform", api.multi_perform) && Resolve_(library, "curl_multi_info_read", api.multi_info_read) &&
                              Resolve_(library, "curl_easy_init", api.easy_init) && Resolve_(library, "curl_easy_cleanup", api.easy_cleanup) &&
                              Resolve_(library, "curl_easy_reset", api.easy_reset) && Resolve_(library, "curl_easy_setopt", api.easy_setopt) &&
                              Resolve_(library, "curl_easy_getinfo", api.easy_getinfo) && Resolve_(library, "curl_easy_strerror", api.easy_strerror) &&
                              Resolve_(library, "curl_easy_escape", api.easy_escape) && Resolve_(library, "curl_free", api.free) &&
                              Resolve_(library, "curl_mime_init", api.mime_init) && Resolve_(library, "curl_mime_free", api.mime_free) &&
                              Resolve_(library, "curl_mime_addpart", api.mime_addpart) && Resolve_(library, "curl_mime_name", api.mime_name) &&
                              Resolve_(library, "curl_mime_data", api.mime_data) && Resolve_(library, "curl_slist_append", api.slist_append) &&
                              Resolve_(library, "curl_slist_free_all", api.slist_free_all);
        if (!resolved)
        {
          NetworkLog(LogSeverity::error, "Couldn't find libcurl's functions, HTTP requests will fail.");
          return nullptr;
        }
        // libcurl 7.84 and later set themselves up safely from any thread.
        const CURLcode started = api.global_init(CURL_GLOBAL_SSL);
        if (started != CURLE_OK)
        {
          NetworkLog(LogSeverity::error, (estring("curl_global_init failed, HTTP requests will fail : ") + api.easy_strerror(started)).c_str());
          return nullptr;
        }
        return &api;
      }

      std::atomic<bool> sCurlLoaded_{false};

      // libcurl, loaded on the first call; null when it could not be.
      const TCurlApi_* CurlIFP_()
      {
        static const TCurlApi_* const api = LoadCurl_();
        if (api != nullptr)
          sCurlLoaded_.store(true, std::memory_order_release);
        return api;
      }

      // Only for handles and results that exist, hence a loaded library.
      const TCurlApi_& Curl_() { return *CurlIFP_(); }
    }

    void SetHttpTransferSettings(const THttpTransferSettings& parSettings) { Settings_() = parSettings; }
    const THttpTransferSettings& GetHttpTransferSettings() { return Settings_(); }

    // ------------------------------------------------------------- host pin

    THostPin::~THostPin() { Set(nullptr); }

    THostPin::THostPin(THostPin&& parOther) noexcept : FList(parOther.FList) { parOther.FList = nullptr; }

    THostPin& THostPin::operator=(THostPin&& parOther) noexcept
    {
      if (this != &parOther)
      {
        Set(parOther.FList);
        parOther.FList = nullptr;
      }
      return *this;
    }

    void THostPin::Set(curl_slist* parList)
    {
      // A list exists only once libcurl is loaded.
      if (FList != nullptr && FList != parList)
        Curl_().slist_free_all(FList);
      FList = parList;
    }

    namespace
    {
      THostLookups* sHostLookups_ = nullptr;
    }

    // ------------------------------------------------------------ transfer toolkit

    namespace HttpTransfer
    {
      CURLM* CreateMulti()
      {
        const TCurlApi_* curl = CurlIFP_();
        return curl != nullptr ? curl->multi_init() : nullptr;
      }
      void DestroyMulti(CURLM* parMulti) { Curl_().multi_cleanup(parMulti); }
      CURL* CreateEasy()
      {
        const TCurlApi_* curl = CurlIFP_();
        return curl != nullptr ? curl->easy_init() : nullptr;
      }
      void DestroyEasy(CURL* parEasy) { Curl_().easy_cleanup(parEasy); }

      void ApplySettings(CURL* parEasy)
      {
        const THttpTransferSettings& settings = Settings_();
        // Plain HTTP and HTTPS only, also after a redirect: a URL never reaches
        // files, mail or any other scheme libcurl knows.
        Curl_().easy_setopt(parEasy, CURLOPT_PROTOCOLS_STR, "http,https");
        Curl_().easy_setopt(parEasy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        Curl_().easy_setopt(parEasy, CURLOPT_NOSIGNAL, 1L);
        Curl_().easy_setopt(parEasy, CURLOPT_CONNECTTIMEOUT, settings.ConnectTimeoutSeconds);
        Curl_().easy_setopt(parEasy, CURLOPT_TIMEOUT, settings.TransferTimeoutSeconds);
        Curl_().easy_setopt(parEasy, CURLOPT_SSL_VERIFYPEER, 1L);
        Curl_().easy_setopt(parEasy, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!settings.CaFile.empty())
          Curl_().easy_setopt(parEasy, CURLOPT_CAINFO, settings.CaFile.c_str());
      }

      void PrepareTransfer(CURL* parEasy, const char* parURL, TWriteFunction parWrite, void* parWriteData, TReadFunction parRead,
                           void* parReadData, size_t parUploadSize)
      {
        ApplySettings(parEasy);
        Curl_().easy_setopt(parEasy, CURLOPT_URL, parURL);
        Curl_().easy_setopt(parEasy, CURLOPT_READFUNCTION, parRead);
        Curl_().easy_setopt(parEasy, CURLOPT_READDATA, parReadData);
        Curl_().easy_setopt(parEasy, CURLOPT_WRITEFUNCTION, parWrite);
        Curl_().easy_setopt(parEasy, CURLOPT_WRITEDATA, parWriteData);
        if (parUploadSize > 0)
        {
          Curl_().easy_setopt(parEasy, CURLOPT_UPLOAD, 1L);
          Curl_().easy_setopt(parEasy, CURLOPT_INFILESIZE_LARGE, curl_off_t(parUploadSize));
          Curl_().easy_setopt(parEasy, CURLOPT_HTTPHEADER, &sJsonContentType_);
        }
        else
        {
          // The handle keeps its options between transfers: undo an earlier upload.
          Curl_().easy_setopt(parEasy, CURLOPT_UPLOAD, 0L);
          Curl_().easy_setopt(parEasy, CURLOPT_HTTPGET, 1L);
          Curl_().easy_setopt(parEasy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
        }
      }

      TLookup LookUpHost(const estring& parURL, THostPin& outPin, std::string& outReason)
      {
        outPin.Set(nullptr);
        THttpUrlParts parts;
        std::string why;
        // A URL libcurl cannot use fails there, with libcurl's own reason.
        if (!SplitHttpUrl(std::string(parURL.c_str(), parURL.size()), parts, why) || THostLookups::IsNumericAddress(parts.Host))
          return TLookup::Ready;
        THostLookups& lookups = sHostLookups_ != nullptr ? *sHostLookups_ : ProcessHostLookups();
        const THostLookups::TAnswer answer = lookups.Find(parts.Host);
        if (answer.State == THostLookups::TState::Pending)
          return TLookup::Pending;
        if (answer.State == THostLookups::TState::Failed)
        {
          outReason = answer.Reason;
          return TLookup::Failed;
        }
        const TCurlApi_* curl = CurlIFP_();
        if (curl == nullptr)
          return TLookup::Ready;
        // "+": the entry ages in libcurl's cache as a looked-up one would.
        std::string line = "+" + parts.Host + ":" + std::to_string(parts.Port) + ":";
        for (size_t i = 0; i < answer.Addresses.size(); ++i)
        {
          const std::string& address = answer.Addresses[i];
          line += i == 0 ? "" : ",";
          line += address.find(':') != std::string::npos ? "[" + address + "]" : address;
        }
        curl_slist* list = curl->slist_append(nullptr, line.c_str());
        if (list == nullptr)
        {
          outReason = "out of memory";
          return TLookup::Failed;
        }
        outPin.Set(list);
        return TLookup::Ready;
      }

      void ApplyPin(CURL* parEasy, const THostPin& parPin) { Curl_().easy_setopt(parEasy, CURLOPT_RESOLVE, parPin.GetList()); }

      int LookupFailedResult() { return CURLE_COULDNT_RESOLVE_HOST; }

      void SetHostLookups(THostLookups* parLookups) { sHostLookups_ = parLookups; }

      void SetTransferTimeout(CURL* parEasy, long parSeconds) { Curl_().easy_setopt(parEasy, CURLOPT_TIMEOUT, parSeconds); }
      bool IsTransferTimeOut(int parResult) { return parResult == CURLE_OPERATION_TIMEDOUT; }

      void Attach(CURLM* parMulti, CURL* parEasy) { Curl_().multi_add_handle(parMulti, parEasy); }
      void Detach(CURLM* parMulti, CURL* parEasy) { Curl_().multi_remove_handle(parMulti, parEasy); }

      int Perform(CURLM* parMulti)
      {
        int running = 0;
        Curl_().multi_perform(parMulti, &running);
        return running;
      }

      bool NextFinished(CURLM* parMulti, CURL*& outEasy, int& outResult)
      {
        int left = 0;
        while (CURLMsg* message = Curl_().multi_info_read(parMulti, &left))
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
        if (Curl_().easy_getinfo(parEasy, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK)
          return 0;
        return code;
      }

      const char* ErrorText(int parResult)
      {
        const TCurlApi_* curl = CurlIFP_();
        return curl != nullptr ? curl->easy_strerror(CURLcode(parResult)) : "libcurl is not loaded";
      }

      estring Escape(const estring& parText)
      {
        const TCurlApi_* curl = CurlIFP_();
        char* escaped = curl != nullptr ? curl->easy_escape(nullptr, parText.c_str(), int(parText.size())) : nullptr;
        if (escaped == nullptr)
          return estring();
        estring result(escaped);
        curl->free(escaped);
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
      FTransferResult = parCurlResult;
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

    // libcurl sets itself up when the first transfer loads it.
    bool HttpGlobalInit() { return true; }

    void HttpGlobalCleanup()
    {
      if (sCurlLoaded_.load(std::memory_order_acquire))
        Curl_().global_cleanup();
    }

    // --------------------------------------------------------------- manager

    THttpRequestManager::THttpRequestManager() : FMultiCurl(nullptr), FStarted(false) {}

    void THttpRequestManager::StartIFN_()
    {
      if (FStarted)
        return;
      FStarted = true;
      FMultiCurl = HttpTransfer::CreateMulti();
      if (FMultiCurl == nullptr)
      {
        NetworkLog(LogSeverity::warn, "Couldn't initialize CURL. The error code has been lost, debug the curl_global_init call in main to retrieve it.");
        return;
      }
      for (int i = 0; i < HANDLE_COUNT; ++i)
      {
        CURL* handle = HttpTransfer::CreateEasy();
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
        Curl_().multi_cleanup(FMultiCurl);
      for (CURL* handle : FAvailableHandle)
        Curl_().easy_cleanup(handle);
    }

    void THttpRequestManager::RegisterHttpRequest(THttpRequest* parRequest)
    {
      StartIFN_();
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
        Curl_().multi_remove_handle(FMultiCurl, handle);
        FAvailableHandle.push_front(handle);
        parRequest->FCurl = nullptr;
        FUsedHandleToRequest.erase(handle);
      }
    }

    void THttpRequestManager::KillAllRequests()
    {
      if (FMultiCurl == nullptr)
        return;
      // Each kill takes its request out of these lists, so pick them one at a time.
      while (!FPendingRequest.empty())
        FPendingRequest.back()->Kill();
      while (FUsedHandleToRequest.size() != 0)
        (*FUsedHandleToRequest.begin()).second->Kill();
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
      size_t index = 0;
      while (!FAvailableHandle.empty() && index < FPendingRequest.size())
      {
        THttpRequest* request = FPendingRequest[index];
        std::string reason;
        const HttpTransfer::TLookup lookup = HttpTransfer::LookUpHost(request->FURL, request->FHostPin, reason);
        if (lookup == HttpTransfer::TLookup::Pending)
        {
          // Its time-out runs meanwhile; requests for other hosts go on.
          ++index;
          continue;
        }
        if (lookup == HttpTransfer::TLookup::Failed)
        {
          // Leaves the pending list as it ends, its place taken by the last one.
          request->SetTransferOutcome_(CURLE_COULDNT_RESOLVE_HOST, 0);
          request->RequestTerminate();
          continue;
        }
        CURL* handle = FAvailableHandle.front();
        Curl_().easy_reset(handle);
        HttpTransfer::ApplySettings(handle);
        HttpTransfer::ApplyPin(handle, request->FHostPin);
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
        Curl_().multi_add_handle(FMultiCurl, handle);
        FUsedHandleToRequest.Insert_OverwriteIFN(handle, request);
        FPendingRequest.erase(index);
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
      Curl_().easy_setopt(FCurl, CURLOPT_URL, FURL.c_str());
      Curl_().easy_setopt(FCurl, CURLOPT_WRITEFUNCTION, &CurlCallback);
      Curl_().easy_setopt(FCurl, CURLOPT_WRITEDATA, static_cast<THttpRequest*>(this));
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
        Curl_().mime_free(FForm);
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
        FForm = Curl_().mime_init(FCurl);
        if (FForm == nullptr)
          return false;
        for (const auto& field : FFields)
        {
          curl_mimepart* part = Curl_().mime_addpart(FForm);
          if (part == nullptr || Curl_().mime_name(part, field.first.c_str()) != CURLE_OK ||
              Curl_().mime_data(part, field.second.c_str(), field.second.size()) != CURLE_OK)
            return false;
        }
      }
      Curl_().easy_setopt(FCurl, CURLOPT_MIMEPOST, FForm);
      return true;
    }
  }
}
