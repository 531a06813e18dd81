// Player and team statistics in the database: one JSON document per (category,
// game, user) or per team, whose members are the statistic names and values.
// The read fills a name-to-text map (numbers kept exactly as written), the write
// uploads one document, and the leaderboard request queries a leaderboard view.
#pragma once
#include <cstddef>
#include <cstdint>

#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/PerformanceContainers.h"
#include "ServerTools/Headers/DatabaseAccesser.h"

struct yajl_gen_t;

namespace Kovan
{
  namespace Network
  {
    namespace TDbStatisticsCategory
    {
      enum Type
      {
        UserStat = 0,        // key "<game>_<user>", document "u<key>"
        TeamStat = 1,        // key "<team>", document "t<key>"
        RawAccess = 2,       // the key as given, document "<key>"
        UserHiddenStat = 3,  // key "<game>_<user>", document "h<key>"
        Length = 4,
      };
      // The document-name format of the category ("%1" is the key); empty above 3.
      const char* GetCategoryPrefix(Type parCategory);
      // The document name of a key in a category.
      estring FormatKey(Type parCategory, const estring& parKey);
      // The key of a user's document for a game, or of a team's.
      estring BuildKey(Type parCategory, uint32_t parGameId, uint64_t parId);
    }

    using TStatisticsValues = TFastHashMap<estring, estring>;

    // Reads one statistics document into a name -> text map.
    class TDbRequestGetStatistics : public IGenericDbStruct
    {
    public:
      // An empty statistics URL reads from the accesser's server URI.
      TDbRequestGetStatistics(const estring& parStatsURL, uint32_t parGameId, uint64_t parId, TDbStatisticsCategory::Type parCategory);
      TDbRequestGetStatistics(const estring& parStatsURL, const estring& parKey);

      void AddStat(const char* parName, const char* parValue);
      TStatisticsValues& GetStats() { return FValues; }
      uint32_t GetGameId() const noexcept { return FGameId; }
      TDbStatisticsCategory::Type GetCategory() const noexcept { return FStatCategory; }

      estring GetURLRequest(const estring& parServerURI) override;
      void InterpretRequestResult(int parHttpResultCode, const char* parResult) override;
      void ActivateFakeEmptyDatabase() override;

    private:
      TStatisticsValues FValues;
      uint32_t FGameId;
      estring FKeyRequested;
      estring FStatsURL;
      TDbStatisticsCategory::Type FStatCategory;
    };

    // Writes one statistics document, every value as a JSON string. All
    // properties are added before the request runs.
    class TDbRequestSetStatistics : public IGenericDbStruct
    {
    public:
      TDbRequestSetStatistics(const estring& parStatsURL, uint32_t parGameId, uint64_t parId, TDbStatisticsCategory::Type parCategory);
      ~TDbRequestSetStatistics() override;

      // Ignored once the document is closed (after GetURLRequest).
      void AddProperty(const char* parName, const char* parValue);

      // Closes the document.
      estring GetURLRequest(const estring& parServerURI) override;
      size_t SizeDataToUpload_IFN() const override;
      size_t CopyDataToSend(void* parPtrBufferWrite, size_t parBufferSize) override;
      void InterpretRequestResult(int parHttpResultCode, const char* parResult) override;

      // The document as built so far.
      estring GetDocument() const;

    private:
      TStatisticsValues FValues;
      estring FStatsURL;
      estring FKeyRequested;
      yajl_gen_t* FPutData;
      bool FFrozenProperty;
      size_t FSendIndex;
      TDbStatisticsCategory::Type FStatCategory;
    };

    struct LeaderboardRowResult
    {
      estring UserName;
      int64_t Value;
    };

    // Queries a leaderboard view; keeps its offset and total row count.
    class TDbRequestGetLeaderboard : public IGenericDbStruct
    {
    public:
      TDbRequestGetLeaderboard(const estring& parStatsURL, const estring& parLeaderboardId, int parNbResultsMax, bool parDescending);
      TDbRequestGetLeaderboard(const estring& parStatsURL, const estring& parLeaderboardId, int parNbResultsMax, bool parDescending,
                               const estring& parStartKey);

      int64_t GetOffset() const { return FOffset; }
      int64_t GetTotalRowCount() const { return FTotalRowCount; }
      // Rows are validated, not kept.
      void AddRow(const char*, int64_t) {}

      estring GetURLRequest(const estring& parServerURI) override;
      void InterpretRequestResult(int parHttpResultCode, const char* parResult) override;

    private:
      estring FStatsURL;
      estring FLeaderboardId;
      int FNbResultsMax;
      bool FDescending;
      estring FStartKey;
      int64_t FOffset;
      int64_t FTotalRowCount;
      evector<LeaderboardRowResult> FRows;
    };
  }
}
