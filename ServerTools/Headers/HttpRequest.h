// Asynchronous HTTP over libcurl's multi interface, driven from the main loop
// without blocking. An HTTP request is a time-limited operation that waits for
// one of the manager's reusable easy handles, configures it, and ends when the
// transfer is done. The transfer settings and the small transfer toolkit below
// are shared with the database layer, so libcurl is spoken in this one place.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/KovDeque.h"
#include "KovCore/Headers/KovPair.h"
#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/PerformanceContainers.h"
#include "KovCore/Headers/StringStream.h"
#include "KovNetworkBase/Headers/OperationWithTimeOut.h"

// libcurl's own handle types (identical redeclarations), so that this header
// need not pull in libcurl.
typedef void CURL;
typedef void CURLM;
struct curl_mime;
struct curl_slist;

namespace Kovan
{
  namespace Network
  {
    // What every transfer gets, HTTP requests and database transfers alike.
    struct THttpTransferSettings
    {
      long ConnectTimeoutSeconds = 10;
      long TransferTimeoutSeconds = 120;
      // The limit of a long poll (the game-changes feed), which the database may
      // rightly hold back for long: the database is asked to answer well before it.
      long LongPollTransferTimeoutSeconds = 180;
      // An answer body larger than this aborts the transfer.
      size_t MaxBodyBytes = size_t(4) << 20;
      // Certificate authorities for HTTPS; empty: the system's certificates.
      std::string CaFile;
    };
    void SetHttpTransferSettings(const THttpTransferSettings& parSettings);
    const THttpTransferSettings& GetHttpTransferSettings();

    class THostLookups;

    // What a transfer needs so that libcurl looks no name up itself: libcurl
    // waits on the main loop for a lookup of its own that a transfer's end cuts
    // short. The addresses of every name it connects to (its host, or its proxy
    // and, for a proxy that does not look the host up, the host too) are found
    // off the main loop and handed over; the proxy the environment names is
    // handed over as decided here, so that libcurl reads the environment no
    // differently. Kept until the transfer is over (libcurl reads it when the
    // transfer starts).
    class THostPin
    {
    public:
      THostPin() = default;
      ~THostPin();
      THostPin(THostPin&& parOther) noexcept;
      THostPin& operator=(THostPin&& parOther) noexcept;
      THostPin(const THostPin&) = delete;
      THostPin& operator=(const THostPin&) = delete;

      // No name to hand over: all are literal addresses or localhost, or the
      // URL is one libcurl refuses without a lookup.
      bool IsEmpty() const { return FList == nullptr; }
      curl_slist* GetList() const { return FList; }
      void Set(curl_slist* parList);
      void Clear();

      // The proxy from the environment, empty for none.
      std::string Proxy;
      // A name libcurl answers itself (a literal address, localhost) may be
      // asked for: only then does libcurl's own resolver get a call through.
      bool AnsweredByLibcurl = false;

    private:
      curl_slist* FList = nullptr;
    };

    // The libcurl calls the database layer needs, with the transfer settings
    // applied. Results are libcurl's codes, 0 meaning success.
    namespace HttpTransfer
    {
      using TWriteFunction = size_t (*)(char* parData, size_t parSize, size_t parCount, void* parUserData);
      using TReadFunction = size_t (*)(char* parBuffer, size_t parSize, size_t parCount, void* parUserData);

      CURLM* CreateMulti();
      void DestroyMulti(CURLM* parMulti);
      CURL* CreateEasy();
      void DestroyEasy(CURL* parEasy);
      // Puts the settings on a handle: allowed protocols, time-outs, certificate checks.
      void ApplySettings(CURL* parEasy);
      // Points a handle at a URL with the given body sink; a non-zero upload size
      // makes it a PUT of that many JSON bytes drawn from the read function,
      // otherwise a GET.
      void PrepareTransfer(CURL* parEasy, const char* parURL, TWriteFunction parWrite, void* parWriteData, TReadFunction parRead,
                           void* parReadData, size_t parUploadSize);
      enum class TLookup
      {
        Ready,    // the pin is set (empty for literal addresses or a URL libcurl refuses itself)
        Pending,  // a name is being looked up: ask again on a later pass
        Failed,   // a name cannot be looked up: outResult is libcurl's result for it, outReason says why
      };
      // Whether the names the URL's transfer connects to are known, never
      // waiting for a lookup. The URL is read by libcurl's own parser.
      TLookup LookUpHost(const estring& parURL, THostPin& outPin, int& outResult, std::string& outReason);
      // Hands the pin to the handle's next transfer: the addresses, the proxy,
      // and the refusal of any lookup libcurl would start itself.
      void ApplyPin(CURL* parEasy, const THostPin& parPin);
      // The lookups transfers use: the process's own unless a test gives its own (null: back to the process's).
      void SetHostLookups(THostLookups* parLookups);
      // Gives the handle's next transfer its own limit instead of the common one.
      void SetTransferTimeout(CURL* parEasy, long parSeconds);
      // Whether a transfer's result is its end at the transfer limit.
      bool IsTransferTimeOut(int parResult);
      void Attach(CURLM* parMulti, CURL* parEasy);
      void Detach(CURLM* parMulti, CURL* parEasy);
      // Runs what is ready; returns the number of transfers still running.
      int Perform(CURLM* parMulti);
      // The next finished transfer, or false when there is none.
      bool NextFinished(CURLM* parMulti, CURL*& outEasy, int& outResult);
      // The HTTP status of the last answer on the handle, 0 when there is none.
      long ResponseCode(CURL* parEasy);
      const char* ErrorText(int parResult);
      // Percent-encodes every byte but A-Z a-z 0-9 - _ . ~ (libcurl's escape).
      estring Escape(const estring& parText);
    }

    class THttpRequestManager;

    // The outcome given to a general-purpose request's receiver.
    enum HttpRequestResultStatus
    {
      Success = 0,
      Failed = 1,
      Timeout = 2,
      Killed = 3,
    };

    class IHttpRequestResult
    {
    public:
      virtual void OnHttpRequestResult(HttpRequestResultStatus parStatus, int parHttpCode, const estring& parBody) = 0;

    protected:
      ~IHttpRequestResult() = default;
    };

    class THttpRequest : public TOperationWithTimeOut
    {
    public:
      static constexpr double TIME_OUT_MS = 120000.0;

      THttpRequest(TNetworkOperationManager* parOperationManager, THttpRequestManager* parHttpRequestManager);
      ~THttpRequest() override;

      // Appends answer bytes; refuses them (0) once the body would pass the cap.
      size_t OnDataReceived(char* parData, size_t parSize);
      bool OnCurlHandleAvailable();

      bool OnOperationLaunched() override;
      void OnTerminated() override;
      void OnTimeOut() override;
      void OnKilled() override;

      // Configures FCurl for the transfer; false refuses it.
      virtual bool VirtualOnCurlHandleAvailable() = 0;
      // The transfer ended: FHttpResultCode (0 without a complete answer) and the body hold the answer.
      virtual void VirtualOnOperationTerminated() = 0;
      virtual void VirtualOnOperationTimeout() = 0;
      virtual void VirtualOnOperationKilled() = 0;

      CURL* GetCurl() const noexcept { return FCurl; }
      int GetHttpResultCode() const noexcept { return FHttpResultCode; }
      // libcurl's result of the transfer, 0 when it completed (whatever the status).
      int GetTransferResult() const noexcept { return FTransferResult; }
      // Why the transfer failed: libcurl's text, with the lookup's own reason
      // when a name could not be found.
      std::string GetTransferErrorText() const;
      estring GetDataReceived() const;

    protected:
      friend class THttpRequestManager;
      // The transfer is over: keeps the status, or 0 and no body when it failed
      // (refused, cut off, oversize), so a partial answer never passes for a whole one.
      void SetTransferOutcome_(int parCurlResult, long parResponseCode);
      // The transfer never started: a name it needs could not be looked up.
      void SetLookupFailure_(int parCurlResult, const std::string& parReason);

      CURL* FCurl;
      estring FURL;
      THostPin FHostPin;
      basic_ostringstream<char, std::char_traits<char>, thread_local_allocator<char>> FDataReceived;
      THttpRequestManager* FHttpRequestManager;
      THighPerformanceCounter FDateRequestLaunched;
      int FHttpResultCode;
      int FTransferResult = 0;
      std::string FLookupFailure;
      size_t FBytesReceived;
    };

    // The write callback given to libcurl, with the request as user data.
    size_t CurlCallback(char* ptr, size_t size, size_t nmemb, void* userdata);

    // libcurl's process-wide set-up and tear-down, once each, by main. libcurl is
    // loaded and set up (with SSL) by the first transfer, so a process that never
    // makes one does not hold it; the tear-down undoes that set-up if it happened.
    bool HttpGlobalInit();
    void HttpGlobalCleanup();

    class THttpRequestManager
    {
    public:
      static constexpr int HANDLE_COUNT = 15;

      // The multi handle and the easy handles are made with the first request.
      THttpRequestManager();
      // Running requests are neither told nor deleted: KillAllRequests first.
      ~THttpRequestManager();

      THttpRequestManager(const THttpRequestManager&) = delete;
      THttpRequestManager& operator=(const THttpRequestManager&) = delete;

      void RegisterHttpRequest(THttpRequest* parRequest);
      void UnregisterHttpRequest(THttpRequest* parRequest);
      // One pass: runs the transfers, ends the finished ones, hands out idle handles.
      void ProcessRequests();
      void AssignAvailableHandleToPendingRequest();
      // Kills every request still waiting or transferring (each is told, gives its
      // handle back and is deleted): for a quit that cannot wait for them.
      void KillAllRequests();

      size_t GetPendingCount() const { return FPendingRequest.size(); }
      // Requests waiting for a handle or transferring.
      size_t GetRequestCount() const { return FPendingRequest.size() + FUsedHandleToRequest.size(); }
      size_t GetAvailableHandleCount() const { return FAvailableHandle.size(); }
      // The idle handle the next request gets.
      CURL* GetNextAvailableHandle() const { return FAvailableHandle.empty() ? nullptr : FAvailableHandle.front(); }

    private:
      void RemovePending_(THttpRequest* parRequest);
      void StartIFN_();

      CURLM* FMultiCurl;
      bool FStarted;  // the handles were asked for (made, or their failure logged)
      edeque<CURL*> FAvailableHandle;
      TFastHashMap<CURL*, THttpRequest*> FUsedHandleToRequest;
      evector<THttpRequest*> FPendingRequest;
    };

    // A GET whose outcome goes to a receiver (which may be null).
    class THttpRequestGetJSON : public THttpRequest
    {
    public:
      THttpRequestGetJSON(TNetworkOperationManager* parOperationManager, THttpRequestManager* parHttpRequestManager, const estring& parURL,
                          IHttpRequestResult* parCallback);

      bool VirtualOnCurlHandleAvailable() override;
      void VirtualOnOperationTerminated() override;
      void VirtualOnOperationTimeout() override;
      void VirtualOnOperationKilled() override;

    protected:
      IHttpRequestResult* FCallback;
    };

    // A multipart form POST (a GET while no field was added) whose outcome goes
    // to a receiver.
    class THttpRequestPostJSON : public THttpRequestGetJSON
    {
    public:
      THttpRequestPostJSON(TNetworkOperationManager* parOperationManager, THttpRequestManager* parHttpRequestManager, const estring& parURL,
                           IHttpRequestResult* parCallback);
      ~THttpRequestPostJSON() override;

      // One form field named parKey holding a copy of parValue.
      void AddPostParam(const char* parKey, const estring& parValue);

      bool VirtualOnCurlHandleAvailable() override;

    private:
      evector<KovPair<estring, estring>> FFields;
      curl_mime* FForm;
    };
  }
}
