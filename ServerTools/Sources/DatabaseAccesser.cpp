/*
 * Runs database operations as sequences of HTTP requests over a pool of libcurl handles. A
 * TOperationOnDatabase walks its FRequests one at a time, handing each to the accesser through
 * ActivateRequest. When the accesser delivers or fails that request, the operation launches the
 * next one or, past the last, tells its listener and terminates. TCouchDBDatabaseAccesser keeps
 * waiting requests in FNextRequestList and moves them onto free handles once their host resolves;
 * ProcessDatabaseOperation drives the multi handle and delivers finished answers.
 * TEmptyDatabaseAccesser fails every request as the fake empty database. Termination, kill,
 * time-out and teardown all withdraw an operation's requests through
 * RemoveAllRequestFromOperation.
 */
#include "ServerTools/Headers/DatabaseAccesser.h"

#include <algorithm>
#include <cstring>

#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "ServerTools/Headers/HttpRequest.h"

namespace Kovan
{
  namespace Network
  {
    namespace
    {
      // Start value of FCurrentKeyIndex: the first increment in LaunchNextRequestOrTerminate wraps
      // it to 0, the first request.
      constexpr uint32_t NO_REQUEST_ = 0xFFFFFFFFu;
      // A listener that starts a new operation from every abort could keep a
      // teardown going for ever; past this many rounds the rest is dropped.
      constexpr int MAX_TEARDOWN_ROUNDS_ = 1000;
      // The kinds of the CouchDB accesser's error lines, in the order they are added.
      enum TErrorLogKind_ : size_t
      {
        // CURL_ERROR_ is 0 and HTTP_ERROR_ is 1, matching the first and second AddKind calls in
        // the TCouchDBDatabaseAccesser constructor.
        CURL_ERROR_,
        HTTP_ERROR_,
      };

      template <class T>
      bool Contains_(const evector<T>& parVector, const T& parValue)
      {
        return std::find(parVector.begin(), parVector.end(), parValue) != parVector.end();
      }
    }

    // ------------------------------------------------------------- request

    size_t IGenericDbStruct::CopyDataToSend(void*, size_t)
    {
      // Default for requests with no body: returning 0 to libcurl's read callback ends the upload
      // at once.
      NetworkLog(LogSeverity::warn, "ERROR : was asked PUT data to send in HTTP request but got no data to send!");
      return 0;
    }

    void IGenericDbStruct::ActivateFakeEmptyDatabase()
    {
      // What a request does under TEmptyDatabaseAccesser by default: it fails as a generic error.
      SetError(TDatabaseError::GenericError);
    }

    void IGenericDbStruct::SetError(TDatabaseError::Type parError)
    {
      // The flag is set even when no operation is registered; only a registered operation hears of
      // the failure.
      FError = true;
      if (FOperation != nullptr)
        FOperation->OnFailedToReceiveData(parError);
    }

    // ----------------------------------------------------------- operation

    TOperationOnDatabase::TOperationOnDatabase(TNetworkOperationManager* parManager, TDatabaseAccesser* parAccesser, IRequestDatabaseListener* parListener,
                                               double parTimeOutInMs)
      : TOperationWithTimeOut(parManager, parTimeOutInMs), FCurrentKeyIndex(NO_REQUEST_), FDatabaseAccesser(parAccesser), FIsRequestLaunched(false),
        FListener(parListener)
    {
    }

    TOperationOnDatabase::~TOperationOnDatabase() = default;

    bool TOperationOnDatabase::OnOperationLaunched()
    {
      // The launch order becomes the rank of this operation's requests in the accesser's waiting
      // list.
      FLaunchOrder = FDatabaseAccesser->TakeLaunchOrder();
      // The operation is already registered, so an empty list may end it here.
      LaunchNextRequestOrTerminate();
      return true;
    }

    void TOperationOnDatabase::LaunchNextRequestOrTerminate()
    {
      // The index advances before the test, so after the last request it equals FRequests.size()
      // and the code below ends the operation. For example, with two requests, indices 0 and 1
      // launch and the third call finishes.
      ++FCurrentKeyIndex;
      if (FCurrentKeyIndex < FRequests.size())
      {
        IGenericDbStruct* request = FRequests[FCurrentKeyIndex];
        // The database may rightly hold a long poll's answer for most of its
        // transfer limit: the operation's own time-out must not cut it first.
        if (request->IsLongPoll())
        {
          // The limit is only ever raised. The clock restarts so the raised span is counted from
          // this request.
          FTimeOut = std::max(FTimeOut, LongPollTimeOutMs());
          RestartTimeOut();
        }
        FDatabaseAccesser->ActivateRequest(this, request);
        return;
      }
      // Anything still held is withdrawn before the listener runs; only then is the manager asked
      // to end the operation.
      FDatabaseAccesser->RemoveAllRequestFromOperation(this);
      FListener->OnAllDataReceived(this);
      RequestTerminate();
    }

    void TOperationOnDatabase::RestartTimeOut() { FBeginningTime = FOperationManager->Now(); }

    double TOperationOnDatabase::LongPollTimeOutMs()
    {
      // A quarter above the transfer limit: 60 seconds gives 75000 ms. libcurl's cut at 60 s
      // therefore comes first, and PollAgainIFN_ can poll again before the operation times out.
      return double(GetHttpTransferSettings().LongPollTransferTimeoutSeconds) * 1250.0;
    }

    void TOperationOnDatabase::OnFailedToReceiveData(TDatabaseError::Type parError)
    {
      FListener->OnFailedToReceiveData(parError, this);
    }

    void TOperationOnDatabase::AbortForAccesserTeardown()
    {
      FDatabaseAccesser->RemoveAllRequestFromOperation(this);
      // Only a request still in range is failed. Moving the index to the end keeps any later
      // LaunchNextRequestOrTerminate from starting another request.
      if (FCurrentKeyIndex < FRequests.size())
        FRequests[FCurrentKeyIndex]->SetError(TDatabaseError::GenericError);
      FCurrentKeyIndex = uint32_t(FRequests.size());
      FListener->OnAllDataReceived(this);
      RequestTerminate();
    }

    void TOperationOnDatabase::OnTerminated()
    {
      // Terminate and kill both hand back the handles still held by this operation's requests.
      FDatabaseAccesser->RemoveAllRequestFromOperation(this);
    }

    void TOperationOnDatabase::OnKilled()
    {
      FDatabaseAccesser->RemoveAllRequestFromOperation(this);
    }

    void TOperationOnDatabase::OnTimeOut()
    {
      // Requests are withdrawn before the listener hears of the time-out, so no late answer
      // reaches it.
      FDatabaseAccesser->RemoveAllRequestFromOperation(this);
      FListener->OnFailedToReceiveData(TDatabaseError::Timeout, this);
    }

    // ------------------------------------------------------------ accesser

    void TDatabaseAccesser::AbortRunningOperations_()
    {
      // Each round takes a snapshot of the operations still holding requests. Aborting one can end
      // or start others, so rounds repeat until a snapshot is empty or the cap is reached.
      evector<TOperationOnDatabase*> operations;
      for (int round = 0; round < MAX_TEARDOWN_ROUNDS_; ++round)
      {
        operations.clear();
        CollectRunningOperations_(operations);
        if (operations.empty())
          return;
        for (TOperationOnDatabase* operation : operations)
        {
          // An earlier abort's listener may have ended this one already.
          evector<TOperationOnDatabase*> still;
          CollectRunningOperations_(still);
          if (Contains_(still, operation))
            operation->AbortForAccesserTeardown();
        }
      }
    }

    // ---------------------------------------------------------- connection

    size_t TCouchDBHandle::CopyDataToSend(void* parPtrBufferWrite, size_t parSizePerMember, size_t parNbMemberAsked)
    {
      // Without a request, 0 is returned, which libcurl takes as the end of the upload.
      if (FCurrentRequest == nullptr)
        return 0;
      // libcurl's buffer is size times nmemb bytes.
      return FCurrentRequest->CopyDataToSend(parPtrBufferWrite, parSizePerMember * parNbMemberAsked);
    }

    size_t TCouchDBHandle::OnDataReceived(char* parPtrReceived, size_t parSizePerMember, size_t parNbMemberReceived)
    {
      const size_t size = parSizePerMember * parNbMemberReceived;
      const size_t cap = GetHttpTransferSettings().MaxBodyBytes;
      // Written as a subtraction so that adding size to the count cannot overflow. For example,
      // with a cap of 1000, 900 bytes received and a 200-byte chunk, 200 > 100, so the chunk is
      // refused. The min keeps the cap minus the count from wrapping.
      if (size > cap - std::min(FBytesReceived, cap))
        return 0;  // libcurl aborts the transfer
      FDataReceived.write(parPtrReceived, std::streamsize(size));
      FBytesReceived += size;
      return size;
    }

    const char* TCouchDBHandle::GetDataReceived()
    {
      // The copy into FResultString keeps the returned pointer valid until the next call.
      const auto text = FDataReceived.str();
      FResultString = estring(text.data(), text.size());
      return FResultString.c_str();
    }

    void TCouchDBHandle::SetCurrentRequest(const estring& parURL, THostPin&& parPin, IGenericDbStruct* parRequest)
    {
      // Clears the previous answer and byte count, since handles are reused across requests.
      FDataReceived.str({});
      FBytesReceived = 0;
      FCurrentRequest = parRequest;
      FRequestFullURL = parURL;
      FHostPin = std::move(parPin);
      // This handle is the user data of both callbacks, which forward to CopyDataToSend and
      // OnDataReceived.
      HttpTransfer::PrepareTransfer(FCurl, FRequestFullURL.c_str(), &curl_data_available, this, &curl_copy_data_to_send, this,
                                    parRequest->SizeDataToUpload_IFN());
      // Also when empty: the handle keeps its options, an earlier pin included.
      HttpTransfer::ApplyPin(FCurl, FHostPin);
      // A long poll gets the transfer limit that LongPollTimeOutMs is derived from.
      if (parRequest->IsLongPoll())
        HttpTransfer::SetTransferTimeout(FCurl, GetHttpTransferSettings().LongPollTransferTimeoutSeconds);
    }

    void TCouchDBHandle::ResetCurrentRequest()
    {
      // Clears both links, from handle to request and from request to operation, so later walks no
      // longer find the operation through this handle.
      if (FCurrentRequest != nullptr)
        FCurrentRequest->UnregisterOperationOnDatabase();
      FCurrentRequest = nullptr;
    }

    // C callbacks for libcurl: parUserData is the TCouchDBHandle passed to PrepareTransfer.
    size_t curl_copy_data_to_send(char* ptr, size_t size, size_t nmemb, void* parUserData)
    {
      return static_cast<TCouchDBHandle*>(parUserData)->CopyDataToSend(ptr, size, nmemb);
    }

    size_t curl_data_available(char* ptr, size_t size, size_t nmemb, void* parUserData)
    {
      return static_cast<TCouchDBHandle*>(parUserData)->OnDataReceived(ptr, size, nmemb);
    }

    // ---------------------------------------------------- CouchDB accesser

    TCouchDBDatabaseAccesser::TCouchDBDatabaseAccesser(const estring& parServerURI, int parMaxConnection)
      : FServerURI(parServerURI), FMaxConnection(parMaxConnection), FMultiCurl(nullptr), FConfigured(false)
    {
      FLog.AddKind("Curl error result returned", LogSeverity::warn);
      FLog.AddKind("Curl HTTP error", LogSeverity::warn);
    }

    TCouchDBDatabaseAccesser::~TCouchDBDatabaseAccesser()
    {
      // Operations are aborted first, while the handles and the queue still exist, so each abort
      // can still withdraw its requests.
      AbortRunningOperations_();
      FLog.WriteLeftOvers();
      if (FMultiCurl == nullptr)
        return;
      // Every busy handle is detached and pooled, then every pooled handle is destroyed, and the
      // multi handle goes last.
      for (TCouchDBHandle* connection : FUsedHandle)
      {
        HttpTransfer::Detach(FMultiCurl, connection->FCurl);
        FAvailableHandle.push_back(connection);
      }
      FUsedHandle.clear();
      for (TCouchDBHandle* connection : FAvailableHandle)
      {
        HttpTransfer::DestroyEasy(connection->FCurl);
        delete connection;
      }
      FAvailableHandle.clear();
      HttpTransfer::DestroyMulti(FMultiCurl);
      FMultiCurl = nullptr;
    }

    void TCouchDBDatabaseAccesser::ReloadConfigFile() { FConfigured = true; }

    void TCouchDBDatabaseAccesser::MakeConnectionsIFN_()
    {
      // Nothing is built until ReloadConfigFile has set FConfigured, and nothing more once the
      // multi handle exists.
      if (FMultiCurl != nullptr || !FConfigured)
        return;
      // Once: a failure leaves the requests waiting for their time-out.
      FConfigured = false;
      FMultiCurl = HttpTransfer::CreateMulti();
      if (FMultiCurl == nullptr)
        return;
      // If an easy handle cannot be made, the pool keeps the ones already made, so fewer than
      // FMaxConnection may serve.
      for (int i = 0; i < FMaxConnection; ++i)
      {
        CURL* easy = HttpTransfer::CreateEasy();
        if (easy == nullptr)
          break;
        auto* connection = new TCouchDBHandle();
        connection->FCurl = easy;
        FAvailableHandle.push_back(connection);
      }
    }

    void TCouchDBDatabaseAccesser::ActivateRequest(TOperationOnDatabase* parOperation, IGenericDbStruct* parRequest)
    {
      Enqueue_(parOperation, parRequest, parOperation != nullptr ? parOperation->GetLaunchOrder() : 0);
    }

    void TCouchDBDatabaseAccesser::Enqueue_(TOperationOnDatabase* parOperation, IGenericDbStruct* parRequest, uint64_t parRank)
    {
      parRequest->SetOperationOnDatabase(parOperation);
      TWaiting_ waiting;
      waiting.Request = parRequest;
      // ++FArrivalCount makes every key distinct, so two requests with the same rank never meet on
      // an equal key.
      FNextRequestList.emplace(TWaitingKey_(parRank, ++FArrivalCount), std::move(waiting));
      // Tries at once to give the new request a handle.
      AllocateAllPossibleHandleToRequest();
    }

    void TCouchDBDatabaseAccesser::AllocateAllPossibleHandleToRequest()
    {
      // The pool is built lazily, only once something waits.
      if (!FNextRequestList.empty())
        MakeConnectionsIFN_();
      if (FMultiCurl == nullptr)
        return;
      for (auto it = FNextRequestList.begin(); it != FNextRequestList.end() && !FAvailableHandle.empty();)
      {
        TWaiting_& waiting = it->second;
        // The URL is built once and kept across Pending rounds.
        if (!waiting.HasURL)
        {
          waiting.URL = waiting.Request->GetURLRequest(FServerURI);
          waiting.HasURL = true;
        }
        THostPin pin;
        std::string reason;
        int failure = 0;
        const HttpTransfer::TLookup lookup = HttpTransfer::LookUpHost(waiting.URL, pin, failure, reason);
        if (lookup == HttpTransfer::TLookup::Pending)
        {
          // Requests for a host already known go on meanwhile.
          ++it;
          continue;
        }
        IGenericDbStruct* request = waiting.Request;
        // Taken out before the erase that destroys the entry.
        const estring url = std::move(waiting.URL);
        it = FNextRequestList.erase(it);
        if (lookup == HttpTransfer::TLookup::Failed)
        {
          // Its listener may withdraw other operations' requests: walk again from the start.
          request->UnregisterOperationOnDatabase();
          FailTransfer_(request, failure, reason);
          it = FNextRequestList.begin();
          continue;
        }
        // Takes the first free handle. The loop ends when the pool is empty, leaving the rest
        // waiting.
        TCouchDBHandle* connection = FAvailableHandle.front();
        FAvailableHandle.erase(size_t(0));
        FUsedHandle.push_back(connection);
        connection->SetCurrentRequest(url, std::move(pin), request);
        HttpTransfer::Attach(FMultiCurl, connection->FCurl);
      }
    }

    void TCouchDBDatabaseAccesser::RemoveAllRequestFromOperation(TOperationOnDatabase* parOperation)
    {
      // Index loop because erase shifts later entries down; i only advances past entries that are
      // kept.
      for (size_t i = 0; i < FUsedHandle.size();)
      {
        TCouchDBHandle* connection = FUsedHandle[i];
        if (connection->FCurrentRequest == nullptr || connection->FCurrentRequest->GetOperationOnDatabase() != parOperation)
        {
          ++i;
          continue;
        }
        connection->ResetCurrentRequest();
        HttpTransfer::Detach(FMultiCurl, connection->FCurl);
        FUsedHandle.erase(i);
        FAvailableHandle.push_back(connection);
      }
      for (auto waiting = FNextRequestList.begin(); waiting != FNextRequestList.end();)
      {
        if (waiting->second.Request->GetOperationOnDatabase() != parOperation)
        {
          ++waiting;
          continue;
        }
        waiting->second.Request->UnregisterOperationOnDatabase();
        waiting = FNextRequestList.erase(waiting);
      }
    }

    void TCouchDBDatabaseAccesser::ProcessDatabaseOperation()
    {
      FLog.WriteLeftOversIFN(FLogClock());
      if (FMultiCurl == nullptr)
        return;
      // Perform returns how many transfers are still running. For example, 3 busy handles and 2
      // running means one has finished, so only a difference triggers reading the finished
      // messages.
      const int running = HttpTransfer::Perform(FMultiCurl);
      if (size_t(running) != FUsedHandle.size())
      {
        CURL* easy = nullptr;
        int result = 0;
        while (HttpTransfer::NextFinished(FMultiCurl, easy, result))
        {
          auto found = std::find_if(FUsedHandle.begin(), FUsedHandle.end(), [&](TCouchDBHandle* c) { return c->FCurl == easy; });
          if (found == FUsedHandle.end())
            continue;  // already withdrawn: nobody waits for this answer
          TCouchDBHandle* connection = *found;
          IGenericDbStruct* request = connection->FCurrentRequest;
          // The handle is freed and back in the pool before Deliver_, so a next request launched
          // by the delivery can use it at once.
          connection->ResetCurrentRequest();
          FUsedHandle.erase(size_t(found - FUsedHandle.begin()));
          HttpTransfer::Detach(FMultiCurl, connection->FCurl);
          FAvailableHandle.push_back(connection);
          if (request != nullptr)
            Deliver_(connection, request, result);
        }
      }
      // Also when nothing finished: connections freed by a withdrawn operation
      // must still reach the requests that wait.
      AllocateAllPossibleHandleToRequest();
    }

    bool TCouchDBDatabaseAccesser::PollAgainIFN_(IGenericDbStruct* parRequest, int parCurlResult, long parStatus)
    {
      if (!parRequest->IsLongPoll())
        return false;
      // Ended at its limit after the database began its answer: it had no news in
      // time (one that ignores the time-out asked for never ends a quiet feed). A
      // database that never began to answer has failed.
      const bool cutAtTheLimit = HttpTransfer::IsTransferTimeOut(parCurlResult) && parStatus == 200;
      // Also reached from Deliver_ after InterpretRequestResult, where WantsAnotherPoll can
      // reflect the answer just read.
      const bool answeredNothingNew = parCurlResult == 0 && parStatus == 200 && parRequest->WantsAnotherPoll();
      TOperationOnDatabase* operation = parRequest->GetOperationOnDatabase();
      if ((!cutAtTheLimit && !answeredNothingNew) || operation == nullptr)
        return false;
      // The time-out restarts for each new poll, so time spent waiting across polls never adds up
      // to a time-out.
      operation->RestartTimeOut();
      // It waits as a newcomer: a feed that stays quiet for long must not keep
      // every later operation behind its polls.
      Enqueue_(operation, parRequest, TakeLaunchOrder());
      return true;
    }

    void TCouchDBDatabaseAccesser::Deliver_(TCouchDBHandle* parConnection, IGenericDbStruct* parRequest, int parCurlResult)
    {
      const long status = HttpTransfer::ResponseCode(parConnection->FCurl);
      // Checked first, so a long poll cut at its limit is polled again instead of being logged as
      // a curl error.
      if (parCurlResult != 0 && PollAgainIFN_(parRequest, parCurlResult, status))
        return;
      if (parCurlResult != 0)
      {
        FailTransfer_(parRequest, parCurlResult);
        return;
      }
      // Every branch below ends by launching the operation's next request, except a repeated poll,
      // which keeps the operation on this request.
      if (status == 404)
        parRequest->SetError(TDatabaseError::DataNotFound);
      else if (status == 200 || status == 201 || status == 409)
      {
        parRequest->InterpretRequestResult(int(status), parConnection->GetDataReceived());
        if (PollAgainIFN_(parRequest, parCurlResult, status))
          return;
      }
      else
      {
        const estring text = estring("Curl HTTP ") + estring(std::to_string(status).c_str()) + estring(" error");
        FLog.Write(HTTP_ERROR_, text, FLogClock());
        parRequest->SetError(TDatabaseError::GenericError);
      }
      if (TOperationOnDatabase* operation = parRequest->GetOperationOnDatabase())
        operation->LaunchNextRequestOrTerminate();
    }

    void TCouchDBDatabaseAccesser::FailTransfer_(IGenericDbStruct* parRequest, int parCurlResult, const std::string& parReason)
    {
      estring text("Curl error result returned : ");
      // A failed host lookup brings its own reason; a transfer failure is described from its curl
      // code.
      if (parReason.empty())
        text += HttpTransfer::ErrorText(parCurlResult);
      else
        text += estring(parReason.c_str(), parReason.size());
      FLog.Write(CURL_ERROR_, text, FLogClock());
      parRequest->SetError(TDatabaseError::GenericError);
      if (TOperationOnDatabase* operation = parRequest->GetOperationOnDatabase())
        operation->LaunchNextRequestOrTerminate();
    }

    void TCouchDBDatabaseAccesser::CollectRunningOperations_(evector<TOperationOnDatabase*>& outOperations) const
    {
      // Each operation is listed once, even when several of its requests are busy or waiting.
      auto add = [&](IGenericDbStruct* parRequest) {
        TOperationOnDatabase* operation = parRequest != nullptr ? parRequest->GetOperationOnDatabase() : nullptr;
        if (operation != nullptr && !Contains_(outOperations, operation))
          outOperations.push_back(operation);
      };
      for (const TCouchDBHandle* connection : FUsedHandle)
        add(connection->FCurrentRequest);
      for (const auto& waiting : FNextRequestList)
        add(waiting.second.Request);
    }

    estring TCouchDBDatabaseAccesser::urlencode(const estring& parText)
    {
      return HttpTransfer::Escape(parText);
    }

    // ------------------------------------------------------ empty accesser

    TEmptyDatabaseAccesser::~TEmptyDatabaseAccesser()
    {
      // Operations still queued here are aborted too when this accesser goes away.
      AbortRunningOperations_();
    }

    void TEmptyDatabaseAccesser::ActivateRequest(TOperationOnDatabase* parOperation, IGenericDbStruct* parRequest)
    {
      // Nothing runs yet; the request waits for the next ProcessDatabaseOperation.
      parRequest->SetOperationOnDatabase(parOperation);
      FRequestList.push_back(parRequest);
    }

    void TEmptyDatabaseAccesser::RemoveAllRequestFromOperation(TOperationOnDatabase* parOperation)
    {
      for (size_t i = 0; i < FRequestList.size();)
      {
        if (FRequestList[i]->GetOperationOnDatabase() != parOperation)
        {
          ++i;
          continue;
        }
        FRequestList[i]->UnregisterOperationOnDatabase();
        FRequestList.erase(i);
      }
    }

    void TEmptyDatabaseAccesser::ProcessDatabaseOperation()
    {
      // Requests queued by the LaunchNextRequestOrTerminate calls below are handled in the same
      // loop, so one call can carry an operation through all its requests.
      while (!FRequestList.empty())
      {
        IGenericDbStruct* request = FRequestList.front();
        FRequestList.erase(size_t(0));
        // The operation is read before unregistering and moved on explicitly afterwards, once the
        // fake error is set.
        TOperationOnDatabase* operation = request->GetOperationOnDatabase();
        request->UnregisterOperationOnDatabase();
        if (operation != nullptr)
          operation->SetRequestLaunched();
        request->ActivateFakeEmptyDatabase();
        if (operation != nullptr)
          operation->LaunchNextRequestOrTerminate();
      }
    }

    void TEmptyDatabaseAccesser::CollectRunningOperations_(evector<TOperationOnDatabase*>& outOperations) const
    {
      for (IGenericDbStruct* request : FRequestList)
        if (TOperationOnDatabase* operation = request->GetOperationOnDatabase())
          if (!Contains_(outOperations, operation))
            outOperations.push_back(operation);
    }
  }
}
