// Access to the statistics database (a CouchDB server over HTTP with JSON
// documents). Each read or write of one document is a request object; a
// database operation runs its requests one after another for a listener, which
// hears of every failed request and, at the end, that all are done. The CouchDB
// accesser carries requests out over a fixed pool of reused connections, oldest
// operation first; the empty accesser answers them at once from built-in
// placeholder data. While the database is down, logins that strangers start
// make its errors at will: each kind is written at most once a second.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

#include "KovCore/Headers/Allocators.h"
#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/StringStream.h"
#include "KovNetworkBase/Headers/OperationWithTimeOut.h"
#include "ServerTools/Headers/HttpRequest.h"
#include "ServerTools/Headers/LogLimiter.h"

namespace Kovan
{
  namespace Network
  {
    class TOperationOnDatabase;
    class TDatabaseAccesser;

    // Why a request failed, as told to the listener.
    namespace TDatabaseError
    {
      enum Type
      {
        GenericError = 0,  // transport error, unexpected status, unreadable or incomplete answer
        Timeout = 1,       // the operation's time-out elapsed
        DataNotFound = 2,  // HTTP 404, or no such document
        ConflictWrite = 3, // HTTP 409 on a write
        Length = 4,
      };
    }

    // One document read or write. Owned by whoever created it; neither the
    // operation nor the accesser deletes it.
    class IGenericDbStruct
    {
    public:
      IGenericDbStruct() = default;
      virtual ~IGenericDbStruct() = default;

      IGenericDbStruct(const IGenericDbStruct&) = delete;
      IGenericDbStruct& operator=(const IGenericDbStruct&) = delete;

      // Body bytes to upload; 0 makes the request a GET.
      virtual size_t SizeDataToUpload_IFN() const { return 0; }
      // Copies up to parBufferSize next body bytes; 0 ends the upload.
      virtual size_t CopyDataToSend(void* parPtrBufferWrite, size_t parBufferSize);
      // The full URL, from the accesser's server URI or the request's own base.
      virtual estring GetURLRequest(const estring& parServerURI) = 0;
      // Reads an answer with status 200, 201 or 409; reports a failure itself.
      virtual void InterpretRequestResult(int parHttpResultCode, const char* parResult) = 0;
      // Answers from placeholder data instead of a transfer.
      virtual void ActivateFakeEmptyDatabase();
      // A long poll: the database holds the answer back until it has news. Its
      // transfer gets the long-poll limit, its operation at least that long a
      // time-out, and it is asked again, in the same operation, when that limit
      // ends it or when an answer brings no news.
      virtual bool IsLongPoll() const { return false; }
      // After an answer read without failure: it brought no news, poll again.
      virtual bool WantsAnotherPoll() const { return false; }

      // Marks the request failed and tells its operation's listener.
      void SetError(TDatabaseError::Type parError);
      void ResetError() { FError = false; }
      bool HasError() const { return FError; }
      void UnregisterOperationOnDatabase() { FUnregistered = true; }
      bool IsUnregistered() const { return FUnregistered; }
      TOperationOnDatabase* GetOperationOnDatabase() const { return FOperation; }
      void SetOperationOnDatabase(TOperationOnDatabase* parOperation) { FOperation = parOperation; }

    protected:
      bool FError = false;
      bool FUnregistered = false;
      TOperationOnDatabase* FOperation = nullptr;
    };

    class IRequestDatabaseListener
    {
    public:
      // One request failed; the operation goes on. Must neither end the
      // operation nor delete its requests. Or the operation timed out
      // (TOperationOnDatabase::HasEndedWithTimeOut): its requests are already
      // withdrawn, it is deleted right after this call and OnAllDataReceived
      // never comes, so its holder forgets it here and may delete the requests.
      virtual void OnFailedToReceiveData(TDatabaseError::Type parError, TOperationOnDatabase* parOperation) = 0;
      // Every request was handled; the requests may be deleted here, the
      // operation ends right after.
      virtual void OnAllDataReceived(TOperationOnDatabase* parOperation) = 0;

    protected:
      ~IRequestDatabaseListener() = default;
    };

    // Runs its requests strictly one after another on an accesser.
    class TOperationOnDatabase : public TOperationWithTimeOut
    {
    public:
      static constexpr double DEFAULT_TIME_OUT_MS = 60000.0;

      TOperationOnDatabase(TNetworkOperationManager* parManager, TDatabaseAccesser* parAccesser, IRequestDatabaseListener* parListener,
                           double parTimeOutInMs = DEFAULT_TIME_OUT_MS);
      ~TOperationOnDatabase() override;

      // All requests are added before the launch.
      void AddRequest(IGenericDbStruct* parRequest) { FRequests.push_back(parRequest); }

      bool OnOperationLaunched() override;
      void OnTerminated() override;
      void OnTimeOut() override;
      void OnKilled() override;

      // The current request is finished: start the next one or end the operation.
      void OnDataReceived() { LaunchNextRequestOrTerminate(); }
      // The current request, a long poll, goes again: a quiet feed is not a stuck
      // operation, so the time-out starts over.
      void RestartTimeOut();
      // The least time-out of an operation while it runs a long poll: the
      // long-poll transfer limit and a quarter more. A long poll raises the
      // operation's time-out to it, and starts it over, when it is launched.
      static double LongPollTimeOutMs();
      void LaunchNextRequestOrTerminate();
      void OnFailedToReceiveData(TDatabaseError::Type parError);

      // Its accesser is going away: the request in progress fails, the rest are
      // skipped, the listener hears that all is done, and the operation ends.
      void AbortForAccesserTeardown();

      // Whether a listener's failure report is the operation's time-out, its last word.
      static bool HasEndedWithTimeOut(TDatabaseError::Type parError, const TOperationOnDatabase* parOperation)
      {
        return parError == TDatabaseError::Timeout && parOperation != nullptr && !parOperation->IsRunning();
      }

      bool IsRequestLaunched() const { return FIsRequestLaunched; }
      void SetRequestLaunched() { FIsRequestLaunched = true; }
      IRequestDatabaseListener* GetListener() const { return FListener; }
      const evector<IGenericDbStruct*>& GetRequests() const { return FRequests; }
      // Its place among the operations launched on its accesser (1 for the first).
      uint64_t GetLaunchOrder() const { return FLaunchOrder; }

    private:
      evector<IGenericDbStruct*> FRequests;
      uint32_t FCurrentKeyIndex;
      TDatabaseAccesser* FDatabaseAccesser;
      bool FIsRequestLaunched;
      IRequestDatabaseListener* FListener;
      uint64_t FLaunchOrder = 0;
    };

    class TDatabaseAccesser
    {
    public:
      virtual ~TDatabaseAccesser() = default;
      virtual void ActivateRequest(TOperationOnDatabase* parOperation, IGenericDbStruct* parRequest) = 0;
      // Withdraws every request of the operation; nothing of them is delivered.
      virtual void RemoveAllRequestFromOperation(TOperationOnDatabase* parOperation) = 0;
      // One pass, from the main loop.
      virtual void ProcessDatabaseOperation() = 0;
      virtual void ReloadConfigFile() {}
      // Numbers the launches of operations, and the polls that go again, on this accesser.
      uint64_t TakeLaunchOrder() { return ++FLaunchCount; }

    protected:
      // Ends every operation that still has a request here, telling its listener
      // (operations a listener starts meanwhile included).
      void AbortRunningOperations_();
      // The operations with a request waiting or in transfer here, each once.
      virtual void CollectRunningOperations_(evector<TOperationOnDatabase*>& outOperations) const = 0;

    private:
      uint64_t FLaunchCount = 0;
    };

    // One request kept as a plain record: its operation, the key it asks for and
    // the body it puts. No accesser makes or reads one.
    struct TDatabaseRequest
    {
      TDatabaseRequest(TOperationOnDatabase* parOperation, const estring& parKeyRequested, const estring& parPutData)
        : FOperation(parOperation), FKeyRequested(parKeyRequested), FPutData(parPutData)
      {
      }
      virtual ~TDatabaseRequest() = default;

      TOperationOnDatabase* FOperation;  // not owned
      estring FKeyRequested;
      estring FPutData;
    };

    // One connection of the CouchDB accesser.
    struct TCouchDBHandle
    {
      CURL* FCurl = nullptr;  // made once, reused for every transfer of this connection
      IGenericDbStruct* FCurrentRequest = nullptr;  // null while idle
      basic_ostringstream<char, std::char_traits<char>, thread_local_allocator<char>> FDataReceived;
      size_t FBytesReceived = 0;
      estring FResultString;
      estring FRequestFullURL;
      THostPin FHostPin;  // the addresses of the current transfer's host

      size_t CopyDataToSend(void* parPtrBufferWrite, size_t parSizePerMember, size_t parNbMemberAsked);
      // Refuses (0) past the body cap, which aborts the transfer.
      size_t OnDataReceived(char* parPtrReceived, size_t parSizePerMember, size_t parNbMemberReceived);
      const char* GetDataReceived();
      // Points the connection at the request's URL, its host's addresses pinned.
      void SetCurrentRequest(const estring& parURL, THostPin&& parPin, IGenericDbStruct* parRequest);
      void ResetCurrentRequest();
    };

    size_t curl_copy_data_to_send(char* ptr, size_t size, size_t nmemb, void* parUserData);
    size_t curl_data_available(char* ptr, size_t size, size_t nmemb, void* parUserData);

    class TCouchDBDatabaseAccesser : public TDatabaseAccesser
    {
    public:
      // The server URI names the statistics database ("http://host:5984/stats/"):
      // statistics requests append their document to it (no separator added), the
      // other databases' requests start from its server root (DbDocumentSupport.h).
      TCouchDBDatabaseAccesser(const estring& parServerURI, int parMaxConnection);
      // Ends the operations still running here (their listeners told), then frees the connections.
      ~TCouchDBDatabaseAccesser() override;

      void ActivateRequest(TOperationOnDatabase* parOperation, IGenericDbStruct* parRequest) override;
      void RemoveAllRequestFromOperation(TOperationOnDatabase* parOperation) override;
      // Also writes the counts of error lines left out whose second is over.
      void ProcessDatabaseOperation() override;
      // Lets the first request make the multi handle and the connections, once.
      void ReloadConfigFile() override;
      void AllocateAllPossibleHandleToRequest();

      // Percent-encodes every byte but A-Z a-z 0-9 - _ . ~.
      static estring urlencode(const estring& parText);

      const estring& GetServerURI() const { return FServerURI; }
      size_t GetWaitingCount() const { return FNextRequestList.size(); }
      size_t GetAvailableCount() const { return FAvailableHandle.size(); }
      size_t GetBusyCount() const { return FUsedHandle.size(); }

      // The clock of the error lines' windows; tests move it by hand.
      void SetLogClock(THighPerformanceCounter (*parClock)()) noexcept { FLogClock = parClock != nullptr ? parClock : &GetHighPerformanceCounter; }

    protected:
      void CollectRunningOperations_(evector<TOperationOnDatabase*>& outOperations) const override;

    private:
      // Waiting requests by (rank, arrival): the rank is the launch order of
      // the request's operation, so an older operation's next request goes
      // before newer operations' first ones (a login's second read before later
      // logins' first reads, and a slow database still completes the oldest
      // logins in time); arrival keeps the order among equal ranks.
      using TWaitingKey_ = std::pair<uint64_t, uint64_t>;
      // The URL is made once the request may go, and kept while its host is looked up.
      struct TWaiting_
      {
        IGenericDbStruct* Request = nullptr;
        estring URL;
        bool HasURL = false;
      };
      using TWaitingList_ = std::map<TWaitingKey_, TWaiting_, std::less<TWaitingKey_>, allocator<std::pair<const TWaitingKey_, TWaiting_>>>;

      void Deliver_(TCouchDBHandle* parConnection, IGenericDbStruct* parRequest, int parCurlResult);
      // A transfer that failed before any answer (or never started): the request fails, its operation goes on.
      // parReason, when given, is said instead of libcurl's text for the result.
      void FailTransfer_(IGenericDbStruct* parRequest, int parCurlResult, const std::string& parReason = std::string());
      // Whether the answer (or its absence) sends a long poll out again; when so, it is queued again.
      bool PollAgainIFN_(IGenericDbStruct* parRequest, int parCurlResult, long parStatus);
      void MakeConnectionsIFN_();
      void Enqueue_(TOperationOnDatabase* parOperation, IGenericDbStruct* parRequest, uint64_t parRank);

      estring FServerURI;
      int FMaxConnection;
      CURLM* FMultiCurl;
      bool FConfigured;  // the first request makes the connections
      evector<TCouchDBHandle*> FAvailableHandle;
      evector<TCouchDBHandle*> FUsedHandle;
      TWaitingList_ FNextRequestList;
      uint64_t FArrivalCount = 0;
      ServerTools::TLogLimiter FLog;
      THighPerformanceCounter (*FLogClock)() = &GetHighPerformanceCounter;
    };

    class TEmptyDatabaseAccesser : public TDatabaseAccesser
    {
    public:
      ~TEmptyDatabaseAccesser() override;
      void ActivateRequest(TOperationOnDatabase* parOperation, IGenericDbStruct* parRequest) override;
      void RemoveAllRequestFromOperation(TOperationOnDatabase* parOperation) override;
      // Answers every request waiting, also those activated during the pass.
      void ProcessDatabaseOperation() override;

      // A waiting request as a record: the request object itself, without key or body.
      struct TEmptyDBRequest : TDatabaseRequest
      {
        TEmptyDBRequest(TOperationOnDatabase* parOperation, IGenericDbStruct* parStructToCopy)
          : TDatabaseRequest(parOperation, estring(), estring()), FStructToCopy(parStructToCopy)
        {
        }

        IGenericDbStruct* FStructToCopy;  // not owned
      };

    protected:
      void CollectRunningOperations_(evector<TOperationOnDatabase*>& outOperations) const override;

    private:
      evector<IGenericDbStruct*> FRequestList;
    };
  }
}
