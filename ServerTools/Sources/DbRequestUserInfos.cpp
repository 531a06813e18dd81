/*
 * Builds and reads the answers of two database requests on one user's document at "<server
 * root><database>/<user>". The read request parses a 2xx body with yajl and maps each top-level
 * key to its value node. Those nodes live inside the tree held in FRootNode, which is kept until
 * the next answer or destruction. The write request serialises the given key/value pairs into one
 * JSON object when it is constructed. It then hands that object out piece by piece through
 * CopyDataToSend, using FSendIndex as the position. yajl_gen_object writes a parsed yajl tree back
 * out through a generator.
 */
#include "ServerTools/Headers/DbRequestUserInfos.h"

#include <yajl/yajl_gen.h>
#include <yajl/yajl_tree.h>

#include <cstring>
#include <string>

#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "ServerTools/Headers/DbDocumentSupport.h"

namespace Kovan
{
  namespace Network
  {
    namespace
    {
      // "<server root><database>/<user>", or the empty URL for a refused name.
      estring DocumentURL_(const char* parWho, const estring& parServerURI, const estring& parDatabase, const estring& parUser)
      {
        // The database name is checked before the user name, so when both are refused the database
        // name is the one reported.
        estring database;
        if (!DbDocument::EncodeNameSegment(parDatabase, database))
          return DbDocument::RefuseName(parWho, parDatabase);
        estring user;
        if (!DbDocument::EncodeNameSegment(parUser, user))
          return DbDocument::RefuseName(parWho, parUser);
        return DbDocument::ServerRoot(parServerURI) + database + "/" + user;
      }

      // The length comes from strlen, so text with an embedded NUL is cut at that byte.
      yajl_gen_status GenText_(yajl_gen parGen, const char* parText)
      {
        return yajl_gen_string(parGen, reinterpret_cast<const unsigned char*>(parText), std::strlen(parText));
      }
    }

    // Walks the tree depth first and returns the first status that is not ok, which stops the walk
    // there. A null node is written as JSON null. For example, {"a":[1,true]} emits map open, "a",
    // array open, 1, true, array close, map close.
    int yajl_gen_object(yajl_gen g, yajl_val parVal)
    {
      if (parVal == nullptr)
        return yajl_gen_null(g);
      switch (parVal->type)
      {
        case yajl_t_string: return GenText_(g, YAJL_GET_STRING(parVal));
        case yajl_t_number:
        {
          // The number is written from the text NumberText returns rather than from a converted
          // value.
          const char* text = DbDocument::NumberText(parVal);
          return yajl_gen_number(g, text, std::strlen(text));
        }
        case yajl_t_object:
        {
          yajl_gen_status status = yajl_gen_map_open(g);
          for (size_t i = 0; status == yajl_gen_status_ok && i < parVal->u.object.len; ++i)
          {
            status = GenText_(g, parVal->u.object.keys[i]);
            if (status == yajl_gen_status_ok)
              status = yajl_gen_status(yajl_gen_object(g, parVal->u.object.values[i]));
          }
          return status != yajl_gen_status_ok ? status : yajl_gen_map_close(g);
        }
        case yajl_t_array:
        {
          yajl_gen_status status = yajl_gen_array_open(g);
          for (size_t i = 0; status == yajl_gen_status_ok && i < parVal->u.array.len; ++i)
            status = yajl_gen_status(yajl_gen_object(g, parVal->u.array.values[i]));
          return status != yajl_gen_status_ok ? status : yajl_gen_array_close(g);
        }
        case yajl_t_true: return yajl_gen_bool(g, 1);
        case yajl_t_false: return yajl_gen_bool(g, 0);
        case yajl_t_null: return yajl_gen_null(g);
        default:
          // An unknown node type is logged and reported as ok without writing anything.
          NetworkLog(LogSeverity::warn, "yajl_gen_status yajl_gen_object error : unknown JSON type");
          return yajl_gen_status_ok;
      }
    }

    // ------------------------------------------------------------------ read

    TDbRequestGetUserInfos::TDbRequestGetUserInfos(const estring& parUserDatabaseURL, const estring& parUpdatedUser)
      : FUserDatabaseURL(parUserDatabaseURL), FUpdatedUser(parUpdatedUser.ToLower()), FRootNode(nullptr)
    {
    }

    // FUserInfos is cleared first because its values point into the tree that FRootNode owns.
    TDbRequestGetUserInfos::~TDbRequestGetUserInfos()
    {
      FUserInfos.clear();
      if (FRootNode != nullptr)
        yajl_tree_free(FRootNode);
    }

    estring TDbRequestGetUserInfos::GetURLRequest(const estring& parServerURI)
    {
      // FUpdatedUser was lowercased in the constructor, so the URL always uses the lowercase user
      // name.
      return DocumentURL_("TDbRequestGetUserInfos", parServerURI, FUserDatabaseURL, FUpdatedUser);
    }

    void TDbRequestGetUserInfos::InterpretRequestResult(int parHttpResultCode, const char* parResult)
    {
      const estring user = DbDocument::EscapeForLog(FUpdatedUser.c_str());
      // A non-2xx status sets GenericError and returns before earlier results are touched, so a
      // failed later answer leaves the previous map and tree in place.
      if (parHttpResultCode < 200 || parHttpResultCode > 299)
      {
        NetworkLog(LogSeverity::warn, (estring("TDbRequestGetUserInfos::InterpretRequestResult() (user : ") + user +
                                       ") error : request failed with httpCode : " + estring(std::to_string(parHttpResultCode).c_str()))
                                        .c_str());
        SetError(TDatabaseError::GenericError);
        return;
      }
      // A request answered again drops what the earlier answer gave.
      FUserInfos.clear();
      if (FRootNode != nullptr)
      {
        yajl_tree_free(FRootNode);
        FRootNode = nullptr;
      }
      FRootNode = DbDocument::ParseOrWarn(estring("TDbRequestGetUserInfos (user : ") + user + "): Error parsing JSON result :", parResult);
      if (FRootNode == nullptr)
      {
        SetError(TDatabaseError::GenericError);
        return;
      }
      // Only a top-level object is accepted. For an array or scalar body the parsed tree stays in
      // FRootNode until the next answer or destruction.
      if (!YAJL_IS_OBJECT(FRootNode))
      {
        NetworkLog(LogSeverity::warn, (estring("TDbRequestGetUserInfos (user : ") + user + ") : Received node is not an object\n").c_str());
        SetError(TDatabaseError::GenericError);
        return;
      }
      // The value nodes are stored as pointers into FRootNode, so they stay valid only while this
      // request holds that tree.
      for (size_t i = 0; i < FRootNode->u.object.len; ++i)
        FUserInfos.Insert_OverwriteIFN(estring(FRootNode->u.object.keys[i]), FRootNode->u.object.values[i]);
    }

    // ----------------------------------------------------------------- write

    TDbRequestSetUserInfos::TDbRequestSetUserInfos(const estring& parUserDatabaseURL, const estring& parUpdatedUser,
                                                   TTypedMemoryView<const KovPair<estring, yajl_val>> parInfosToUpdate)
      : FUserDatabaseURL(parUserDatabaseURL), FUpdatedUser(parUpdatedUser), FFrozenProperty(false), FSendIndex(0)
    {
      const estring warning = estring("TDbRequestSetUserInfos::TDbRequestSetUserInfos (user : ") + DbDocument::EscapeForLog(FUpdatedUser.c_str()) +
                              ") error : failed to write JSON format";
      // If allocation fails, FPutData stays empty, and GetURLRequest then returns the empty URL.
      yajl_gen gen = yajl_gen_alloc(nullptr);
      if (gen == nullptr)
      {
        NetworkLog(LogSeverity::warn, warning.c_str());
        return;
      }
      int status = yajl_gen_map_open(gen);
      // A document missing a member would overwrite the stored one without it:
      // the first failure drops the whole document.
      for (size_t i = 0; status == yajl_gen_status_ok && i < parInfosToUpdate.size(); ++i)
      {
        // Keys are written with their explicit size, unlike GenText_, so a key is not cut at an
        // embedded NUL.
        const KovPair<estring, yajl_val>& member = parInfosToUpdate.Data()[i];
        status = yajl_gen_string(gen, reinterpret_cast<const unsigned char*>(member.first.c_str()), member.first.size());
        if (status == yajl_gen_status_ok)
          status = yajl_gen_object(gen, member.second);
      }
      if (status == yajl_gen_status_ok)
        status = yajl_gen_map_close(gen);
      if (!DbDocument::TakeGeneratedDocument(gen, status, FPutData))
        NetworkLog(LogSeverity::warn, warning.c_str());
    }

    size_t TDbRequestSetUserInfos::CopyDataToSend(void* parPtrBufferWrite, size_t parBufferSize)
    {
      // FSendIndex is passed along as the position in FPutData, so a document larger than the
      // upload buffer goes out over several calls.
      return DbDocument::CopyUploadPart(FPutData.c_str(), FPutData.size(), FSendIndex, parPtrBufferWrite, parBufferSize);
    }

    estring TDbRequestSetUserInfos::GetURLRequest(const estring& parServerURI)
    {
      // The flag is set before the empty check, so it is set even when no URL is returned.
      FFrozenProperty = true;
      // Without a document the transfer would be a GET that reports success.
      if (FPutData.empty())
        return estring();
      return DocumentURL_("TDbRequestSetUserInfos", parServerURI, FUserDatabaseURL, FUpdatedUser);
    }

    void TDbRequestSetUserInfos::InterpretRequestResult(int parHttpResultCode, const char*)
    {
      // The answer body is ignored; only the status code is passed on.
      DbDocument::InterpretWriteResult(*this, parHttpResultCode);
    }
  }
}
