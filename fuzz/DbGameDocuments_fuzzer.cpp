// Answers of the game and queue databases on bytes from outside: the game
// changes and the queue documents. The readers must neither crash nor read out
// of bounds; every accepted queue has its two parameter maps, and no more names
// than queues.
#include <cstdint>
#include <string>

#include "ServerTools/Headers/DbRequestGameDocuments.h"
#include "fuzz/FuzzRequire.h"
#include "fuzz/FuzzStartupQuietNetwork.h"

using namespace Kovan;
using namespace Kovan::Network;

using Kovan::Fuzzing::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* parData, size_t parSize)
{
  const std::string answer(reinterpret_cast<const char*>(parData), parSize);
  TDbRequestGetGameInfo games(7);
  games.InterpretRequestResult(200, answer.c_str());
  // An escape can spell the key without its plain bytes, so only answers with
  // neither are known to lack it.
  if (answer.find("last_seq") == std::string::npos && answer.find('\\') == std::string::npos)
    Require(games.HasError() || games.GetLastRevision() == 7);
  TDbRequestGetQueuesParameters queues;
  queues.InterpretRequestResult(200, answer.c_str());
  Require(queues.GetQueuesIntParams().size() == queues.GetQueuesStrParams().size());
  Require(queues.GetQueueNames().size() <= queues.GetQueuesIntParams().size());
  return 0;
}
