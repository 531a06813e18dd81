/*
 * Runs HTTP transfers for the main loop on libcurl's multi interface, with a fixed pool of easy
 * handles. Each request registers with THttpRequestManager when launched and waits in a pending
 * list. There its host names (and a proxy's) are looked up through THostLookups before any handle
 * is given. The answers are pinned into libcurl with CURLOPT_RESOLVE, and libcurl's own resolver
 * is refused for every other name, so no blocking lookup runs on the loop. ProcessRequests must be
 * called repeatedly: it advances transfers, records each finished one's outcome on its request,
 * then hands freed handles to pending requests. The process-wide settings, the static JSON header
 * and the lookup override are shared by every handle.
 */
#include "ServerTools/Headers/HttpRequest.h"

#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "ServerTools/Headers/CurlLibrary.h"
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
        // Built on first use, so a setter running during another static's construction still finds
        // it. ApplySettings reads it each time a handle is set up, so a change reaches only
        // transfers configured afterwards.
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
      // CurlIFP_ may give null, and callers check for it; Curl_ gives a reference and is used only
      // where a handle or list already proves libcurl was loaded.
      const TCurlApi* CurlIFP_() { return CurlIFP(); }
      const TCurlApi& Curl_() { return Curl(); }
    }

    void SetHttpTransferSettings(const THttpTransferSettings& parSettings) { Settings_() = parSettings; }
    const THttpTransferSettings& GetHttpTransferSettings() { return Settings_(); }

    // ------------------------------------------------------------- host pin

    THostPin::~THostPin() { Set(nullptr); }

    // Takes over the other pin's list and leaves it null, so only one destructor frees it.
    THostPin::THostPin(THostPin&& parOther) noexcept
      : Proxy(std::move(parOther.Proxy)), AnsweredByLibcurl(parOther.AnsweredByLibcurl), FList(parOther.FList)
    {
      parOther.FList = nullptr;
    }

    THostPin& THostPin::operator=(THostPin&& parOther) noexcept
    {
      if (this != &parOther)
      {
        // Set frees this pin's own list first, unless both already share it.
        Set(parOther.FList);
        parOther.FList = nullptr;
        Proxy = std::move(parOther.Proxy);
        AnsweredByLibcurl = parOther.AnsweredByLibcurl;
      }
      return *this;
    }

    void THostPin::Clear()
    {
      Set(nullptr);
      Proxy.clear();
      AnsweredByLibcurl = false;
    }

    void THostPin::Set(curl_slist* parList)
    {
      // A list exists only once libcurl is loaded.
      if (FList != nullptr && FList != parList)
        Curl_().slist_free_all(FList);
      // The pin now owns parList and frees it on the next Set, Clear or destruction.
      FList = parList;
    }

    namespace
    {
      // Null unless SetHostLookups was called; LookUpHost then uses the process-wide
      // ProcessHostLookups.
      THostLookups* sHostLookups_ = nullptr;

      // Two markers for libcurl's resolver-start call: whether the transfer may
      // ask for a name libcurl answers itself.
      char sAnsweredByLibcurl_ = 0;
      char sAllPinned_ = 0;

      // libcurl calls this before any lookup of its own, that is for a name not
      // pinned. A literal address or localhost it then answers at once; any
      // other name would be a lookup on a thread that a transfer's end joins on
      // the main loop, so it is refused: the transfer fails as a name that
      // cannot be found.
      int OnCurlResolverStart_(void*, void*, void* parMarker)
      {
        // Only a pin that saw a literal address or localhost gets this marker, so only then may
        // libcurl resolve by itself.
        if (parMarker == &sAnsweredByLibcurl_)
          return 0;
        NetworkLog(LogSeverity::warn, "A name lookup libcurl would have made on the main loop was refused");
        return 1;
      }

      // One name a transfer connects to, and libcurl's result when it cannot be found.
      struct TNeededName_
      {
        std::string Host;
        uint16_t Port;
        int FailedResult;
      };
    }

    // ------------------------------------------------------------ transfer toolkit

    namespace HttpTransfer
    {
      CURLM* CreateMulti()
      {
        const TCurlApi* curl = CurlIFP_();
        return curl != nullptr ? curl->multi_init() : nullptr;
      }
      void DestroyMulti(CURLM* parMulti) { Curl_().multi_cleanup(parMulti); }
      CURL* CreateEasy()
      {
        const TCurlApi* curl = CurlIFP_();
        return curl != nullptr ? curl->easy_init() : nullptr;
      }
      void DestroyEasy(CURL* parEasy) { Curl_().easy_cleanup(parEasy); }

      // Called again after easy_reset for every transfer, because a reset drops all options.
      void ApplySettings(CURL* parEasy)
      {
        const THttpTransferSettings& settings = Settings_();
        // Plain HTTP and HTTPS only, also after a redirect: a URL never reaches
        // files, mail or any other scheme libcurl knows.
        Curl_().easy_setopt(parEasy, CURLOPT_PROTOCOLS_STR, "http,https");
        Curl_().easy_setopt(parEasy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        // libcurl raises and catches no signals, for example for lookup time-outs, in this
        // process.
        Curl_().easy_setopt(parEasy, CURLOPT_NOSIGNAL, 1L);
        // A lookup libcurl still runs itself when a transfer ends is left to
        // finish on its thread, never waited for on the main loop.
        Curl_().easy_setopt(parEasy, CURLOPT_QUICK_EXIT, 1L);
        Curl_().easy_setopt(parEasy, CURLOPT_CONNECTTIMEOUT, settings.ConnectTimeoutSeconds);
        Curl_().easy_setopt(parEasy, CURLOPT_TIMEOUT, settings.TransferTimeoutSeconds);
        Curl_().easy_setopt(parEasy, CURLOPT_SSL_VERIFYPEER, 1L);
        // The peer's certificate must verify, and 2 makes the certificate's name match the host.
        Curl_().easy_setopt(parEasy, CURLOPT_SSL_VERIFYHOST, 2L);
        // With no file set, libcurl's built-in CA store is used.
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
        // A size of 0 is taken as a GET, not as an empty upload.
        if (parUploadSize > 0)
        {
          Curl_().easy_setopt(parEasy, CURLOPT_UPLOAD, 1L);
          Curl_().easy_setopt(parEasy, CURLOPT_INFILESIZE_LARGE, curl_off_t(parUploadSize));
          // The one static list is shared by all uploading handles and is never freed.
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

      // Ready with an empty pin also covers URLs that libcurl will reject itself; Pending means
      // call again later; Failed fills outResult and outReason with a libcurl code and text.
      TLookup LookUpHost(const estring& parURL, THostPin& outPin, int& outResult, std::string& outReason)
      {
        outPin.Clear();
        const TCurlApi* curl = CurlIFP_();
        THttpUrlParts parts;
        std::string why;
        // A URL libcurl refuses, or whose scheme a transfer does not allow, fails
        // there with libcurl's own reason, before any lookup.
        if (curl == nullptr || !ReadHttpUrl(std::string(parURL.c_str(), parURL.size()), parts, why) ||
            (parts.Scheme != "http" && parts.Scheme != "https"))
          return TLookup::Ready;
        // The proxy is chosen once here from the environment, and ApplyPin hands it to libcurl as
        // is.
        const THttpProxy proxy = ProxyFromEnvironment(parts);
        outPin.Proxy = proxy.Text;
        // At most two names: the proxy first, then the target when this side must resolve it.
        TNeededName_ names[2];
        size_t count = 0;
        if (!proxy.Text.empty() && !proxy.Host.empty())
          names[count++] = TNeededName_{proxy.Host, proxy.Port, CURLE_COULDNT_RESOLVE_PROXY};
        // Through a proxy that cannot be used the transfer fails before any lookup.
        if (proxy.Text.empty() || (!proxy.Host.empty() && !proxy.ResolvesTarget))
          names[count++] = TNeededName_{parts.Host, parts.Port, CURLE_COULDNT_RESOLVE_HOST};
        THostLookups& lookups = sHostLookups_ != nullptr ? *sHostLookups_ : ProcessHostLookups();
        std::string lines[2];
        bool pending = false;
        for (size_t i = 0; i < count; ++i)
        {
          const TNeededName_& name = names[i];
          // Literal addresses and localhost get no line; the flag lets libcurl answer them itself.
          if (THostLookups::IsAnsweredByLibcurl(name.Host))
          {
            outPin.AnsweredByLibcurl = true;
            continue;
          }
          // Every name is asked for on each pass, so that their lookups run side by side.
          const THostLookups::TAnswer answer = lookups.Find(name.Host);
          if (answer.State == THostLookups::TState::Pending)
          {
            pending = true;
            continue;
          }
          if (answer.State == THostLookups::TState::Failed)
          {
            outPin.Clear();
            outResult = name.FailedResult;
            outReason = std::string(curl->easy_strerror(CURLcode(name.FailedResult))) + ": " + answer.Reason;
            return TLookup::Failed;
          }
          // "+": the entry ages in libcurl's cache as a looked-up one would.
          lines[i] = "+" + name.Host + ":" + std::to_string(name.Port) + ":";
          for (size_t j = 0; j < answer.Addresses.size(); ++j)
          {
            const std::string& address = answer.Addresses[j];
            lines[i] += j == 0 ? "" : ",";
            lines[i] += address.find(':') != std::string::npos ? "[" + address + "]" : address;
          }
        }
        // Nothing is pinned until every name is ready; the request stays pending and is asked
        // again on a later pass.
        if (pending)
        {
          outPin.Clear();
          return TLookup::Pending;
        }
        curl_slist* list = nullptr;
        for (size_t i = 0; i < count; ++i)
        {
          // An empty line belongs to a name libcurl answers itself.
          if (lines[i].empty())
            continue;
          curl_slist* longer = curl->slist_append(list, lines[i].c_str());
          if (longer == nullptr)
          {
            // The partial list is freed here because it is not yet owned by the pin.
            if (list != nullptr)
              curl->slist_free_all(list);
            outPin.Clear();
            outResult = CURLE_OUT_OF_MEMORY;
            outReason = curl->easy_strerror(CURLE_OUT_OF_MEMORY);
            return TLookup::Failed;
          }
          list = longer;
        }
        // When no name needed a line, the list stays null and libcurl gets no overrides.
        outPin.Set(list);
        return TLookup::Ready;
      }

      void ApplyPin(CURL* parEasy, const THostPin& parPin)
      {
        // The list stays owned by the request's pin, which outlives the handle's use of it.
        Curl_().easy_setopt(parEasy, CURLOPT_RESOLVE, parPin.GetList());
        // Decided here, as the names were looked up for it: libcurl reads neither
        // the proxy variables nor no_proxy again ("" is no proxy).
        Curl_().easy_setopt(parEasy, CURLOPT_PROXY, parPin.Proxy.c_str());
        Curl_().easy_setopt(parEasy, CURLOPT_NOPROXY, "");
        Curl_().easy_setopt(parEasy, CURLOPT_RESOLVER_START_FUNCTION, &OnCurlResolverStart_);
        Curl_().easy_setopt(parEasy, CURLOPT_RESOLVER_START_DATA, parPin.AnsweredByLibcurl ? &sAnsweredByLibcurl_ : &sAllPinned_);
      }

      void SetHostLookups(THostLookups* parLookups) { sHostLookups_ = parLookups; }

      void SetTransferTimeout(CURL* parEasy, long parSeconds) { Curl_().easy_setopt(parEasy, CURLOPT_TIMEOUT, parSeconds); }
      bool IsTransferTimeOut(int parResult) { return parResult == CURLE_OPERATION_TIMEDOUT; }

      void Attach(CURLM* parMulti, CURL* parEasy) { Curl_().multi_add_handle(parMulti, parEasy); }
      void Detach(CURLM* parMulti, CURL* parEasy) { Curl_().multi_remove_handle(parMulti, parEasy); }

      int Perform(CURLM* parMulti)
      {
        int running = 0;
        // The return value of multi_perform is ignored; only the count of still-running transfers
        // is used.
        Curl_().multi_perform(parMulti, &running);
        return running;
      }

      bool NextFinished(CURLM* parMulti, CURL*& outEasy, int& outResult)
      {
        int left = 0;
        // Messages other than CURLMSG_DONE are skipped; each call returns at most one finished
        // handle.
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
        // 0 stands for no response code, as after a failed transfer.
        if (Curl_().easy_getinfo(parEasy, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK)
          return 0;
        return code;
      }

      const char* ErrorText(int parResult)
      {
        const TCurlApi* curl = CurlIFP_();
        return curl != nullptr ? curl->easy_strerror(CURLcode(parResult)) : "libcurl is not loaded";
      }

      estring Escape(const estring& parText)
      {
        const TCurlApi* curl = CurlIFP_();
        char* escaped = curl != nullptr ? curl->easy_escape(nullptr, parText.c_str(), int(parText.size())) : nullptr;
        // An empty estring when libcurl is not loaded or escaping fails.
        if (escaped == nullptr)
          return estring();
        estring result(escaped);
        // The escaped text is copied into result before libcurl's buffer is released with
        // libcurl's own free.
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
      // Returning less than parSize makes libcurl abort with a write error. With MaxBodyBytes 1000
      // and 900 bytes received, room is 100, so a 200-byte chunk aborts. min keeps room at 0, with
      // no wrap-around, when the limit was lowered below what has already arrived.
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
      // Only a completed transfer keeps its response code and body; any failure drops a partial
      // body, so callers see code 0 and no data.
      if (parCurlResult == CURLE_OK)
      {
        FHttpResultCode = int(parResponseCode);
        return;
      }
      FHttpResultCode = 0;
      FDataReceived.str({});
      FBytesReceived = 0;
    }

    void THttpRequest::SetLookupFailure_(int parCurlResult, const std::string& parReason)
    {
      SetTransferOutcome_(parCurlResult, 0);
      FLookupFailure = parReason;
    }

    std::string THttpRequest::GetTransferErrorText() const
    {
      // A lookup failure's reason, with its name server detail, wins over libcurl's generic text
      // for the code.
      if (!FLookupFailure.empty())
        return FLookupFailure;
      return HttpTransfer::ErrorText(FTransferResult);
    }

    bool THttpRequest::OnCurlHandleAvailable()
    {
      FDateRequestLaunched = FOperationManager->Now();
      return VirtualOnCurlHandleAvailable();
    }

    bool THttpRequest::OnOperationLaunched()
    {
      // Registration only queues the request; its handle comes later from
      // AssignAvailableHandleToPendingRequest.
      FHttpRequestManager->RegisterHttpRequest(this);
      return true;
    }

    void THttpRequest::OnTerminated()
    {
      // The callback runs first, while FCurl still points at the handle; unregistering then
      // returns the handle to the pool.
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
      // global_cleanup runs only if libcurl was loaded, so it is never loaded just to be cleaned
      // up.
      if (IsCurlLoaded())
        Curl_().global_cleanup();
    }

    // --------------------------------------------------------------- manager

    THttpRequestManager::THttpRequestManager() : FMultiCurl(nullptr), FStarted(false) {}

    void THttpRequestManager::StartIFN_()
    {
      if (FStarted)
        return;
      // Set before creation, so a failed start is not retried and the manager stays inert: every
      // later method returns at once on a null FMultiCurl.
      FStarted = true;
      FMultiCurl = HttpTransfer::CreateMulti();
      if (FMultiCurl == nullptr)
      {
        NetworkLog(LogSeverity::warn, "Couldn't initialize CURL. The error code has been lost, debug the curl_global_init call in main to retrieve it.");
        return;
      }
      // The pool may end up smaller than HANDLE_COUNT when creation fails part way.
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
      // A request that already holds a handle is not queued a second time.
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
      // The handle leaves the multi before it returns to the pool, so its next user starts with it
      // detached.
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
        // For example, with 3 handles attached and 2 still running, at least one has finished and
        // its message is read.
        if (size_t(running) < FUsedHandleToRequest.size())
        {
          CURL* handle = nullptr;
          int result = 0;
          while (HttpTransfer::NextFinished(FMultiCurl, handle, result))
          {
            THttpRequest** found = FUsedHandleToRequest.GetIFP(handle);
            // A null lookup means the handle is no longer mapped to a request.
            if (found == nullptr)
              continue;  // a handle already given back: nothing waits for it
            THttpRequest* request = *found;
            request->SetTransferOutcome_(result, HttpTransfer::ResponseCode(handle));
            // Only the outcome is recorded here; the request's end returns its handle through
            // UnregisterHttpRequest.
            request->RequestTerminate();
          }
        }
      }
      // Runs on every call, so handles freed above go straight to waiting requests.
      AssignAvailableHandleToPendingRequest();
    }

    void THttpRequestManager::AssignAvailableHandleToPendingRequest()
    {
      if (FMultiCurl == nullptr)
        return;
      size_t index = 0;
      // Stops when the pool is empty or every remaining pending request still waits on a lookup.
      while (!FAvailableHandle.empty() && index < FPendingRequest.size())
      {
        THttpRequest* request = FPendingRequest[index];
        std::string reason;
        int failure = 0;
        const HttpTransfer::TLookup lookup = HttpTransfer::LookUpHost(request->FURL, request->FHostPin, failure, reason);
        if (lookup == HttpTransfer::TLookup::Pending)
        {
          // Its time-out runs meanwhile; requests for other hosts go on.
          ++index;
          continue;
        }
        if (lookup == HttpTransfer::TLookup::Failed)
        {
          // Leaves the pending list as it ends, its place taken by the last one.
          request->SetLookupFailure_(failure, reason);
          request->RequestTerminate();
          continue;
        }
        CURL* handle = FAvailableHandle.front();
        // Clears the previous transfer's options, including its pin, URL and callbacks, before the
        // new ones are set.
        Curl_().easy_reset(handle);
        HttpTransfer::ApplySettings(handle);
        HttpTransfer::ApplyPin(handle, request->FHostPin);
        request->FCurl = handle;
        request->FDateRequestLaunched = request->FOperationManager->Now();
        // The subclass sets the URL, write target and any body now that a handle exists; false
        // ends the request as a completed transfer with code 0.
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
        // Erasing at index moves the next request into this slot, so the index is not advanced.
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
      // The pointer is cast to the base, because CurlCallback casts it back from void* as a
      // THttpRequest.
      Curl_().easy_setopt(FCurl, CURLOPT_WRITEDATA, static_cast<THttpRequest*>(this));
      return true;
    }

    void THttpRequestGetJSON::VirtualOnOperationTerminated()
    {
      if (FCallback == nullptr)
        return;
      // Only 200 counts as success; a failed transfer reports code 0 with an empty body.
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
      // Fields are only collected here; the form is built once a handle is assigned.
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
        // The form is tied to the first handle it is built on and is then reused, not rebuilt.
        FForm = Curl_().mime_init(FCurl);
        if (FForm == nullptr)
          return false;
        for (const auto& field : FFields)
        {
          curl_mimepart* part = Curl_().mime_addpart(FForm);
          // Any failed part returns false, and the request then ends with code 0.
          if (part == nullptr || Curl_().mime_name(part, field.first.c_str()) != CURLE_OK ||
              Curl_().mime_data(part, field.second.c_str(), field.second.size()) != CURLE_OK)
            return false;
        }
      }
      // Setting the form turns the transfer into a multipart POST; with no fields, the request
      // stays a GET.
      Curl_().easy_setopt(FCurl, CURLOPT_MIMEPOST, FForm);
      return true;
    }
  }
}
