/*
 * Reads game documents from the database. TDbRequestGetGameInfo asks the long-polling changes feed
 * for everything after FSinceRevision. It saves the reply's last_seq back into FSinceRevision, so
 * the next request resumes from there. It flattens each changed, non-deleted document into a
 * name-to-text map, which it files under the game's _id in FChangedGameProperties.
 * TDbRequestGetQueuesParameters reads every queue document in one request. For each document with
 * a string "type", it appends one integer map to FQueuesIntParams and one string-list map to
 * FQueuesStrParams, plus the document's _id to FQueueNames. Parse errors and missing keys are
 * logged and reported through SetError.
 */
#include "ServerTools/Headers/DbRequestGameDocuments.h"

#include <yajl/yajl_tree.h>

#include <cmath>
#include <climits>
#include <cstring>
#include <string>

#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "ServerTools/Headers/DbDocumentSupport.h"
#include "ServerTools/Headers/HttpRequest.h"

namespace Kovan
{
  namespace Network
  {
    namespace
    {
      void Warn_(const char* parText) { NetworkLog(LogSeverity::warn, parText); }

      // A number's double value truncated toward zero, held in an int.
      int TruncatedInt_(yajl_val parNumber)
      {
        // Integers are widened to double so both kinds of number go through the same clamping; for
        // example 3.9 gives 3 and -3.9 gives -3.
        const double value = YAJL_IS_DOUBLE(parNumber) ? YAJL_GET_DOUBLE(parNumber) : double(YAJL_GET_INTEGER(parNumber));
        if (std::isnan(value))
          return 0;
        // Clamping before the cast avoids converting an out-of-range double to int, which is
        // undefined. For example 3e9 gives INT_MAX and -5e9 gives INT_MIN.
        if (value >= double(INT_MAX))
          return INT_MAX;
        if (value <= double(INT_MIN))
          return INT_MIN;
        return int(value);
      }
    }

    // --------------------------------------------------------- game changes

    double TDbRequestGetGameInfo::OperationTimeOutMs()
    {
      // The server may hold this request open until a change arrives, so it uses the long-poll
      // time-out instead of the ordinary one.
      return TOperationOnDatabase::LongPollTimeOutMs();
    }

    estring TDbRequestGetGameInfo::GetURLRequest(const estring& parServerURI)
    {
      // No heartbeat: CouchDB lets one override the time-out and keep the feed open.
      const long long answerWithinMs = (long long)GetHttpTransferSettings().LongPollTransferTimeoutSeconds * 500;
      // The server-side timeout is half the client transfer time-out, in milliseconds. A 60 s
      // transfer gives timeout=30000, so the server answers, possibly with no results, before the
      // client gives up. since= resumes after the last sequence already read.
      return DbDocument::ServerRoot(parServerURI) + "gamedb/_changes?feed=longpoll&include_docs=true&timeout=" +
             estring(std::to_string(answerWithinMs).c_str()) + "&since=" + estring(std::to_string(FSinceRevision).c_str());
    }

    // Only top-level members are kept, as text. Strings are kept as written, numbers go through
    // DbDocument::NumberText, and true and false become "1" and "0". Null, arrays and nested
    // objects are dropped, as are underscore members such as _rev.
    void TDbRequestGetGameInfo::AddGameResult(yajl_val parGameDoc)
    {
      if (parGameDoc == nullptr || !YAJL_IS_OBJECT(parGameDoc))
        return;
      const char* gameId = nullptr;
      TGamePropertiesMap properties;
      for (size_t i = 0; i < parGameDoc->u.object.len; ++i)
      {
        const char* name = parGameDoc->u.object.keys[i];
        yajl_val value = parGameDoc->u.object.values[i];
        // _id is tested before the underscore filter below, otherwise it would be skipped like the
        // other reserved members.
        if (std::strcmp(name, "_id") == 0 && YAJL_IS_STRING(value))
        {
          gameId = YAJL_GET_STRING(value);
          continue;
        }
        if (name[0] == '_')
          continue;
        if (YAJL_IS_STRING(value))
          properties.Insert_OverwriteIFN(estring(name), estring(YAJL_GET_STRING(value)));
        else if (YAJL_IS_NUMBER(value))
          properties.Insert_OverwriteIFN(estring(name), estring(DbDocument::NumberText(value)));
        else if (YAJL_IS_TRUE(value))
          properties.Insert_OverwriteIFN(estring(name), estring("1"));
        else if (YAJL_IS_FALSE(value))
          properties.Insert_OverwriteIFN(estring(name), estring("0"));
      }
      // A document without a string _id adds nothing, since there would be no game to file its
      // properties under.
      if (gameId != nullptr)
        FChangedGameProperties.Insert_OverwriteIFN(estring(gameId), std::move(properties));
    }

    void TDbRequestGetGameInfo::InterpretRequestResult(int parHttpResultCode, const char* parResult)
    {
      // Reset first, so every error return below reports that something happened rather than an
      // empty poll.
      FNothingNew = false;
      // On an HTTP failure FSinceRevision is left alone, so the next poll asks again from the same
      // point.
      if (parHttpResultCode < 200 || parHttpResultCode > 299)
      {
        Warn_((estring("TDbRequestGetGameInfo::InterpretRequestResult() error : request failed with httpCode : ") +
               estring(std::to_string(parHttpResultCode).c_str()))
                .c_str());
        SetError(TDatabaseError::GenericError);
        return;
      }
      yajl_val root = DbDocument::ParseOrWarn(estring("TDbRequestGetGameInfo : Error parsing JSON result :"), parResult);
      if (root == nullptr)
      {
        SetError(TDatabaseError::GenericError);
        return;
      }
      bool failed = false;
      uint32_t sequence = 0;
      // The sequence goes through uint64_t to uint32_t, which keeps only its low 32 bits. If
      // last_seq is missing, sequence stays 0 and is still stored below, so the next poll starts
      // the feed over.
      if (yajl_val last = DbDocument::Member(root, "last_seq", yajl_t_number))
        sequence = uint32_t(uint64_t(DbDocument::IntegerValue(last)));
      else
      {
        Warn_("TDbRequestGetGameInfo : missing last_seq key");
        failed = true;
      }
      yajl_val results = DbDocument::Member(root, "results", yajl_t_array);
      if (results == nullptr)
      {
        Warn_("TDbRequestGetGameInfo : failed to parse rows");
        yajl_tree_free(root);
        // The sequence is stored even on this error, so a reply that had last_seq but no results
        // still moves the feed forward.
        FSinceRevision = sequence;
        SetError(TDatabaseError::GenericError);
        return;
      }
      for (size_t i = 0; i < results->u.array.len; ++i)
      {
        yajl_val entry = results->u.array.values[i];
        // Deleted entries are skipped without error, so a removed game never appears in
        // FChangedGameProperties.
        if (DbDocument::Member(entry, "deleted", yajl_t_true) != nullptr)
          continue;
        if (yajl_val doc = DbDocument::Member(entry, "doc", yajl_t_object))
          AddGameResult(doc);
        else
        {
          // A missing doc marks the whole reply as failed, but the remaining entries are still
          // read.
          Warn_("TDbRequestGetGameInfo : missing key \"doc\"");
          failed = true;
        }
      }
      // Read before the tree is freed, because results points into it.
      const bool noChange = results->u.array.len == 0;
      yajl_tree_free(root);
      FSinceRevision = sequence;
      // FNothingNew becomes true only for a clean reply with zero results. A reply holding only
      // deleted entries still counts as news.
      if (failed)
        SetError(TDatabaseError::GenericError);
      else
        FNothingNew = noChange;
    }

    // --------------------------------------------------------------- queues

    estring TDbRequestGetQueuesParameters::GetURLRequest(const estring& parServerURI)
    {
      // include_docs makes each row carry its full document, which InterpretRequestResult reads
      // from "doc".
      return DbDocument::ServerRoot(parServerURI) + "gamefinder_queues/_all_docs?include_docs=true";
    }

    // Empty objects and documents without a string "type" member are ignored. Strings become
    // one-element lists, numbers become truncated ints, and arrays keep only their string
    // elements. true and false become 1 and 0, and null and nested objects are dropped.
    void TDbRequestGetQueuesParameters::AddQueueDoc(yajl_val parDoc)
    {
      if (parDoc == nullptr || !YAJL_IS_OBJECT(parDoc) || parDoc->u.object.len == 0 || DbDocument::Member(parDoc, "type", yajl_t_string) == nullptr)
        return;
      // Both maps are appended before the loop, so the references below point at this queue's
      // slots for the whole loop.
      FQueuesIntParams.push_back(TQueueIntParams());
      FQueuesStrParams.push_back(TQueueStrParams());
      TQueueIntParams& integers = FQueuesIntParams.back();
      TQueueStrParams& lists = FQueuesStrParams.back();
      // One name per queue: a repeated "_id" would shift every later name onto
      // the wrong queue's parameters, so only the first one counts.
      bool named = false;
      for (size_t i = 0; i < parDoc->u.object.len; ++i)
      {
        const char* name = parDoc->u.object.keys[i];
        yajl_val value = parDoc->u.object.values[i];
        if (std::strcmp(name, "_id") == 0 && YAJL_IS_STRING(value))
        {
          if (!named)
            FQueueNames.push_back(estring(YAJL_GET_STRING(value)));
          named = true;
          continue;
        }
        if (name[0] == '_')
          continue;
        // A repeated name appends to the same list. For example "maps":"a" followed by
        // "maps":["b"] leaves the list {a, b}.
        if (YAJL_IS_STRING(value))
          lists[estring(name)].push_back(estring(YAJL_GET_STRING(value)));
        else if (YAJL_IS_NUMBER(value))
          integers.Insert_OverwriteIFN(estring(name), TruncatedInt_(value));
        else if (YAJL_IS_ARRAY(value))
        {
          evector<estring>& list = lists[estring(name)];
          for (size_t k = 0; k < value->u.array.len; ++k)
            if (YAJL_IS_STRING(value->u.array.values[k]))
              list.push_back(estring(YAJL_GET_STRING(value->u.array.values[k])));
        }
        else if (YAJL_IS_TRUE(value))
          integers.Insert_OverwriteIFN(estring(name), 1);
        else if (YAJL_IS_FALSE(value))
          integers.Insert_OverwriteIFN(estring(name), 0);
      }
    }

    void TDbRequestGetQueuesParameters::InterpretRequestResult(int parHttpResultCode, const char* parResult)
    {
      // Only 404 is singled out. Any other status goes on to parsing, where an error body fails on
      // its JSON or its missing keys.
      if (parHttpResultCode == 404)
      {
        Warn_("TDbRequestGetQueuesParameters : resultCode is HttpCodeNotFound");
        SetError(TDatabaseError::DataNotFound);
        return;
      }
      yajl_val root = DbDocument::ParseOrWarn(estring("TDbRequestGetQueuesParameters : Error parsing JSON result"), parResult);
      if (root == nullptr)
      {
        SetError(TDatabaseError::GenericError);
        return;
      }
      yajl_val total = DbDocument::Member(root, "total_rows", yajl_t_number);
      // Zero rows is not an error: the queue lists stay empty and the request succeeds. A missing
      // total_rows logs the same info line but also sets GenericError.
      if (total == nullptr || DbDocument::IntegerValue(total) == 0)
      {
        if (total == nullptr)
          Warn_("TDbRequestGetQueuesParameters : missing total_rows key");
        NetworkLog(LogSeverity::info, "TDbRequestGetQueuesParameters : No queues in database");
        yajl_tree_free(root);
        if (total == nullptr)
          SetError(TDatabaseError::GenericError);
        return;
      }
      yajl_val rows = DbDocument::Member(root, "rows", yajl_t_array);
      if (rows == nullptr)
      {
        Warn_("TDbRequestGetQueuesParameters : failed to parse rows");
        yajl_tree_free(root);
        SetError(TDatabaseError::GenericError);
        return;
      }
      bool failed = false;
      // A row without a doc marks the reply as failed, but the rows after it are still read.
      for (size_t i = 0; i < rows->u.array.len; ++i)
      {
        if (yajl_val doc = DbDocument::Member(rows->u.array.values[i], "doc", yajl_t_object))
          AddQueueDoc(doc);
        else
        {
          Warn_("TDbRequestGetQueuesParameters : missing key \"doc\"");
          failed = true;
        }
      }
      yajl_tree_free(root);
      if (failed)
        SetError(TDatabaseError::GenericError);
    }
  }
}
