// A database listener for tests: records what it hears as short texts
// ("fail:<error>", "done") and, when asked, deletes the operation's requests
// once all are done, as the server's listeners do.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "ServerTools/Headers/DatabaseAccesser.h"

namespace Kovan::Testing
{
  class TDatabaseTestListener : public Kovan::Network::IRequestDatabaseListener
  {
  public:
    void OnFailedToReceiveData(Kovan::Network::TDatabaseError::Type parError, Kovan::Network::TOperationOnDatabase*) override
    {
      FEvents.push_back("fail:" + std::to_string(int(parError)));
    }
    void OnAllDataReceived(Kovan::Network::TOperationOnDatabase* parOperation) override
    {
      FEvents.push_back("done");
      if (auto onDone = FOnDone)  // a copy: the handler may replace itself
        onDone(parOperation);
      if (FDeleteRequestsWhenDone)
        for (Kovan::Network::IGenericDbStruct* request : parOperation->GetRequests())
          delete request;
    }

    std::vector<std::string> FEvents;
    bool FDeleteRequestsWhenDone = false;
    std::function<void(Kovan::Network::TOperationOnDatabase*)> FOnDone;
  };
}
