/*
 * Turns a statistics category plus ids into a document name, then reads, writes or ranks those
 * documents. For example, category UserStat with game 7 and id 42 builds key "7_42", named
 * "u7_42". TDbRequestGetStatistics fetches such a document and copies its top-level strings and
 * numbers into FValues as text. TDbRequestSetStatistics builds its JSON in a yajl generator: the
 * constructor opens the object with _id, AddProperty adds string pairs, and the first
 * GetURLRequest closes and freezes it. CopyDataToSend then hands the buffer out in parts.
 * TDbRequestGetLeaderboard queries the leaderboard view and checks the shape of the reply.
 */
#include "ServerTools/Headers/DbRequestStatistics.h"

#include <yajl/yajl_gen.h>
#include <yajl/yajl_tree.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "KovCore/Headers/StringFormat.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "ServerTools/Headers/DbDocumentSupport.h"
#include "ServerTools/Headers/HttpRequest.h"

namespace Kovan
{
  namespace Network
  {
    namespace
    {
      estring Text_(const char* parText, size_t parLength) { return estring(parText, parLength); }
    }

    // ------------------------------------------------------------ categories

    namespace TDbStatisticsCategory
    {
      // Returns a format with one %1 slot for the key, or an empty text for an unknown category.
      const char* GetCategoryPrefix(Type parCategory)
      {
        switch (parCategory)
        {
          case UserStat: return "u%1";
          case TeamStat: return "t%1";
          // The document is named by the key itself.
          case RawAccess: return "%1";
          case UserHiddenStat: return "h%1";
          default: return "";
        }
      }

      estring FormatKey(Type parCategory, const estring& parKey)
      {
        const char* format = GetCategoryPrefix(parCategory);
        // The raw form is found by its format text, and the key is returned as is, with no
        // formatting applied.
        if (std::strcmp(format, "%1") == 0)
          return parKey;
        // An unknown category yields an empty document name.
        if (*format == '\0')
          return estring();
        return Format(format, parKey);
      }

      // User and hidden user keys join the game id and the id with "_", for example game 7 and id
      // 42 give "7_42". Team and raw keys use only the id, and the game id is ignored.
      estring BuildKey(Type parCategory, uint32_t parGameId, uint64_t parId)
      {
        switch (parCategory)
        {
          case UserStat:
          case UserHiddenStat: return Format("%1_%2", parGameId, parId);
          case TeamStat: return Format("%1", parId);
          case RawAccess: return Format("%1", parId);
          default: return estring();
        }
      }
    }

    // ------------------------------------------------------------------ read

    TDbRequestGetStatistics::TDbRequestGetStatistics(const estring& parStatsURL, uint32_t parGameId, uint64_t parId,
                                                     TDbStatisticsCategory::Type parCategory)
      : FGameId(parGameId), FKeyRequested(TDbStatisticsCategory::BuildKey(parCategory, parGameId, parId)), FStatsURL(parStatsURL),
        FStatCategory(parCategory)
    {
    }

    // Raw access: parKey is the full document name, and no game id applies.
    TDbRequestGetStatistics::TDbRequestGetStatistics(const estring& parStatsURL, const estring& parKey)
      : FGameId(0), FKeyRequested(parKey), FStatsURL(parStatsURL), FStatCategory(TDbStatisticsCategory::RawAccess)
    {
    }

    void TDbRequestGetStatistics::AddStat(const char* parName, const char* parValue)
    {
      FValues.Insert_OverwriteIFN(estring(parName), estring(parValue));
    }

    estring TDbRequestGetStatistics::GetURLRequest(const estring& parServerURI)
    {
      // An empty FStatsURL falls back to the server URI passed in.
      const estring& base = FStatsURL.empty() ? parServerURI : FStatsURL;
      // A key from outside (the raw form) must not change what the URL addresses.
      return base + HttpTransfer::Escape(TDbStatisticsCategory::FormatKey(FStatCategory, FKeyRequested));
    }

    void TDbRequestGetStatistics::InterpretRequestResult(int parHttpResultCode, const char* parResult)
    {
      // A missing document leaves FValues untouched and reports DataNotFound.
      if (parHttpResultCode == 404)
      {
        SetError(TDatabaseError::DataNotFound);
        return;
      }
      yajl_val root = DbDocument::ParseOrWarn(estring("TDbRequestGetStatistics : Error parsing JSON result"), parResult);
      if (root == nullptr)
      {
        SetError(TDatabaseError::GenericError);
        return;
      }
      // A valid reply that is not an object, such as an array, is rejected.
      if (!YAJL_IS_OBJECT(root))
      {
        NetworkLog(LogSeverity::warn, "TDbRequestGetStatistics : type error on root JSON object");
        yajl_tree_free(root);
        SetError(TDatabaseError::GenericError);
        return;
      }
      // Only strings and numbers are copied. Booleans, null, arrays and objects are dropped. _id
      // and _rev are not filtered, so they land in FValues like any other member.
      for (size_t i = 0; i < root->u.object.len; ++i)
      {
        const char* name = root->u.object.keys[i];
        yajl_val value = root->u.object.values[i];
        if (YAJL_IS_STRING(value))
          FValues.Insert_OverwriteIFN(estring(name), estring(value->u.string));
        else if (YAJL_IS_NUMBER(value))
          FValues.Insert_OverwriteIFN(estring(name), estring(value->u.number.r));  // the number's text as written
      }
      yajl_tree_free(root);
    }

    void TDbRequestGetStatistics::ActivateFakeEmptyDatabase()
    {
      if (FStatCategory != TDbStatisticsCategory::UserStat)
      {
        SetError(TDatabaseError::GenericError);
        return;
      }
      // @name receives the formatted document name, for example "u7_42", and _id is set to "0".
      AddStat("@name", TDbStatisticsCategory::FormatKey(TDbStatisticsCategory::UserStat, FKeyRequested).c_str());
      AddStat("_id", "0");
    }

    // ----------------------------------------------------------------- write

    TDbRequestSetStatistics::TDbRequestSetStatistics(const estring& parStatsURL, uint32_t parGameId, uint64_t parId,
                                                     TDbStatisticsCategory::Type parCategory)
      : FStatsURL(parStatsURL), FKeyRequested(TDbStatisticsCategory::BuildKey(parCategory, parGameId, parId)), FPutData(yajl_gen_alloc(nullptr)),
        FFrozenProperty(false), FSendIndex(0), FStatCategory(parCategory)
    {
      // The generator escapes names and values, so no text can break out of its string.
      const estring id = TDbStatisticsCategory::FormatKey(FStatCategory, FKeyRequested);
      // The object stays open after the constructor so AddProperty can keep appending pairs;
      // GetURLRequest closes it.
      yajl_gen_map_open(FPutData);
      yajl_gen_string(FPutData, reinterpret_cast<const unsigned char*>("_id"), 3);
      yajl_gen_string(FPutData, reinterpret_cast<const unsigned char*>(id.c_str()), id.size());
    }

    // The generator belongs to this request and is freed with it.
    TDbRequestSetStatistics::~TDbRequestSetStatistics()
    {
      yajl_gen_free(FPutData);
    }

    void TDbRequestSetStatistics::AddProperty(const char* parName, const char* parValue)
    {
      // Once GetURLRequest has closed the map, further properties are dropped rather than written
      // after the closing brace.
      if (FFrozenProperty)
        return;
      yajl_gen_string(FPutData, reinterpret_cast<const unsigned char*>(parName), std::strlen(parName));
      yajl_gen_string(FPutData, reinterpret_cast<const unsigned char*>(parValue), std::strlen(parValue));
    }

    estring TDbRequestSetStatistics::GetURLRequest(const estring&)
    {
      // Only the first call closes the map. The buffer read by GetDocument, SizeDataToUpload_IFN
      // and CopyDataToSend holds complete JSON only after this call.
      if (!FFrozenProperty)
      {
        FFrozenProperty = true;
        yajl_gen_map_close(FPutData);
      }
      // The server URI is ignored, so FStatsURL must already hold the full base location.
      return FStatsURL + HttpTransfer::Escape(TDbStatisticsCategory::FormatKey(FStatCategory, FKeyRequested));
    }

    estring TDbRequestSetStatistics::GetDocument() const
    {
      const unsigned char* buffer = nullptr;
      size_t length = 0;
      // yajl_gen_get_buf exposes the generator's own buffer, which is copied into a new text here.
      yajl_gen_get_buf(FPutData, &buffer, &length);
      return Text_(reinterpret_cast<const char*>(buffer), length);
    }

    size_t TDbRequestSetStatistics::SizeDataToUpload_IFN() const
    {
      const unsigned char* buffer = nullptr;
      size_t length = 0;
      yajl_gen_get_buf(FPutData, &buffer, &length);
      // Called before GetURLRequest, this length does not yet include the closing brace.
      return length;
    }

    size_t TDbRequestSetStatistics::CopyDataToSend(void* parPtrBufferWrite, size_t parBufferSize)
    {
      const unsigned char* buffer = nullptr;
      size_t length = 0;
      yajl_gen_get_buf(FPutData, &buffer, &length);
      // FSendIndex carries the upload position between calls, so each call continues where the
      // last one stopped.
      return DbDocument::CopyUploadPart(buffer, length, FSendIndex, parPtrBufferWrite, parBufferSize);
    }

    void TDbRequestSetStatistics::InterpretRequestResult(int parHttpResultCode, const char*)
    {
      // The reply body is not read; only the status code decides success.
      DbDocument::InterpretWriteResult(*this, parHttpResultCode);
    }

    // ----------------------------------------------------------- leaderboard

    TDbRequestGetLeaderboard::TDbRequestGetLeaderboard(const estring& parStatsURL, const estring& parLeaderboardId, int parNbResultsMax,
                                                       bool parDescending)
      : TDbRequestGetLeaderboard(parStatsURL, parLeaderboardId, parNbResultsMax, parDescending, estring())
    {
    }

    // FOffset and FTotalRowCount stay 0 until a reply has been interpreted.
    TDbRequestGetLeaderboard::TDbRequestGetLeaderboard(const estring& parStatsURL, const estring& parLeaderboardId, int parNbResultsMax,
                                                       bool parDescending, const estring& parStartKey)
      : FStatsURL(parStatsURL), FLeaderboardId(parLeaderboardId), FNbResultsMax(parNbResultsMax), FDescending(parDescending), FStartKey(parStartKey),
        FOffset(0), FTotalRowCount(0)
    {
    }

    // For id "kills", 10 results and descending order, the URL ends in
    // "_design/LB/_view/kills?descending=true&limit=10", plus an escaped startkey when one is set.
    estring TDbRequestGetLeaderboard::GetURLRequest(const estring&)
    {
      estring url = FStatsURL + "_design/LB/_view/" + HttpTransfer::Escape(FLeaderboardId);
      url += FDescending ? "?descending=true" : "?descending=false";
      url += "&limit=";
      url += std::to_string(FNbResultsMax).c_str();
      if (!FStartKey.empty())
      {
        url += "&startkey=";
        url += HttpTransfer::Escape(FStartKey).c_str();
      }
      return url;
    }

    void TDbRequestGetLeaderboard::InterpretRequestResult(int parHttpResultCode, const char* parResult)
    {
      if (parHttpResultCode == 404)
      {
        SetError(TDatabaseError::DataNotFound);
        return;
      }
      yajl_val root = DbDocument::ParseOrWarn(estring("TDbRequestGetLeaderboard : Error parsing JSON result"), parResult);
      if (root == nullptr)
      {
        SetError(TDatabaseError::GenericError);
        return;
      }
      // A number written as a real (or too large for 64 bits) is truncated, and
      // held within the 64-bit range: converting a double beyond it is undefined.
      auto integer = [](yajl_val parValue) -> int64_t {
        if (YAJL_IS_INTEGER(parValue))
          return int64_t(YAJL_GET_INTEGER(parValue));
        const double value = YAJL_GET_DOUBLE(parValue);
        // A NaN never equals itself, and it maps to 0.
        if (!(value == value))
          return 0;
        // 9223372036854775807.0 rounds to 2^63 as a double, so this test catches exactly the
        // values too large to convert.
        if (value >= 9223372036854775807.0)
          return INT64_MAX;
        if (value <= -9223372036854775808.0)
          return INT64_MIN;
        return int64_t(value);
      };
      bool failed = false;
      // yajl_tree_get takes a null-terminated path, and a single name looks up a top-level member.
      const char* totalPath[] = {"total_rows", nullptr};
      yajl_val total = yajl_tree_get(root, totalPath, yajl_t_number);
      // A missing total_rows or offset marks the reply as failed, but checking continues so both
      // problems are logged.
      if (total != nullptr)
        FTotalRowCount = integer(total);
      else
      {
        NetworkLog(LogSeverity::warn, "TDbRequestGetLeaderboard : missing total_rows key");
        failed = true;
      }
      const char* offsetPath[] = {"offset", nullptr};
      yajl_val offset = yajl_tree_get(root, offsetPath, yajl_t_number);
      if (offset != nullptr)
        FOffset = integer(offset);
      else
      {
        NetworkLog(LogSeverity::warn, "TDbRequestGetLeaderboard : missing offset key");
        failed = true;
      }
      const char* rowsPath[] = {"rows", nullptr};
      yajl_val rows = yajl_tree_get(root, rowsPath, yajl_t_array);
      if (rows != nullptr)
      {
        const char* keyPath[] = {"key", nullptr};
        // Rows are only checked here, not stored. The first row that is not an object with an
        // array "key" ends the whole request with GenericError.
        for (size_t i = 0; i < rows->u.array.len; ++i)
        {
          yajl_val row = rows->u.array.values[i];
          if (!YAJL_IS_OBJECT(row) || yajl_tree_get(row, keyPath, yajl_t_array) == nullptr)
          {
            NetworkLog(LogSeverity::warn, "TDbRequestGetLeaderboard : missing key key");
            yajl_tree_free(root);
            SetError(TDatabaseError::GenericError);
            return;
          }
        }
      }
      yajl_tree_free(root);
      if (failed)
        SetError(TDatabaseError::GenericError);
    }
  }
}
