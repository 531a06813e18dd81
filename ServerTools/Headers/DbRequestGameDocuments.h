// The back end's game catalogue and match-finding queues. The game-changes
// request follows the change feed of "gamedb" as a long poll: each answer gives
// the games changed since a sequence number, as one property map per game, and
// the new sequence number to ask from next. The queues request reads every
// document of "gamefinder_queues" and splits each queue's members into integer
// parameters and string-list parameters.
#pragma once
#include <cstdint>

#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/PerformanceContainers.h"
#include "ServerTools/Headers/DatabaseAccesser.h"

typedef struct yajl_val_s* yajl_val;

namespace Kovan
{
  namespace Network
  {
    using TGamePropertiesMap = TFastHashMap<estring, estring>;
    using TChangedGamesMap = TFastHashMap<estring, TGamePropertiesMap>;

    // One long poll of the game changes since a sequence number. The database
    // holds the answer back until a change exists, so the request may occupy a
    // connection for a long time: it has the long-poll transfer limit, asks the
    // database to answer within half of it, and goes again while the feed is quiet.
    class TDbRequestGetGameInfo : public IGenericDbStruct
    {
    public:
      explicit TDbRequestGetGameInfo(uint32_t parSinceRevision) : FSinceRevision(parSinceRevision) {}

      // The time-out an operation running the feed needs for one poll: the
      // long-poll limit and a quarter more (the operation raises its own to it).
      static double OperationTimeOutMs();

      // Replaces the game's whole property map with the document's members.
      void AddGameResult(yajl_val parGameDoc);
      // Game id -> property name -> value as text (true "1", false "0").
      TChangedGamesMap& GetChangedGameProperties() { return FChangedGameProperties; }
      // The answer's last sequence number, to build the next request from.
      uint32_t GetLastRevision() const { return FSinceRevision; }

      estring GetURLRequest(const estring& parServerURI) override;
      void InterpretRequestResult(int parHttpResultCode, const char* parResult) override;
      bool IsLongPoll() const override { return true; }
      // The last answer was read without failure and held no change.
      bool WantsAnotherPoll() const override { return FNothingNew; }

    private:
      uint32_t FSinceRevision;
      TChangedGamesMap FChangedGameProperties;
      bool FNothingNew = false;
    };

    using TQueueIntParams = TFastHashMap<estring, int>;
    using TQueueStrParams = TFastHashMap<estring, evector<estring>>;

    // Every queue document; entry i of the parameter vectors is the i-th
    // accepted document (one with a string "type").
    class TDbRequestGetQueuesParameters : public IGenericDbStruct
    {
    public:
      TDbRequestGetQueuesParameters() = default;

      void AddQueueDoc(yajl_val parDoc);

      const evector<estring>& GetQueueNames() const { return FQueueNames; }
      const evector<TQueueIntParams>& GetQueuesIntParams() const { return FQueuesIntParams; }
      const evector<TQueueStrParams>& GetQueuesStrParams() const { return FQueuesStrParams; }

      estring GetURLRequest(const estring& parServerURI) override;
      void InterpretRequestResult(int parHttpResultCode, const char* parResult) override;

    private:
      evector<estring> FQueueNames;
      evector<TQueueIntParams> FQueuesIntParams;
      evector<TQueueStrParams> FQueuesStrParams;
    };
  }
}
