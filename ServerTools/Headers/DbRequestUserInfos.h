// Whole user documents: the read exposes each top-level member of a user's
// document as a parsed JSON value, in document order; the write uploads a
// document made of (member name, JSON value) pairs, for instance the members
// just read with some of them changed. Numbers keep the text they were read with.
#pragma once
#include <cstddef>

#include "KovCore/Headers/KovPair.h"
#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/PerformanceContainers.h"
#include "KovCore/Headers/StridedTypedMemoryView.h"
#include "ServerTools/Headers/DatabaseAccesser.h"

typedef struct yajl_val_s* yajl_val;
typedef struct yajl_gen_t* yajl_gen;

namespace Kovan
{
  namespace Network
  {
    using TUserInfosMap = TFastHashMap<estring, yajl_val>;

    // Reads the document of a user (the name in lower case) from a database.
    class TDbRequestGetUserInfos : public IGenericDbStruct
    {
    public:
      // parUserDatabaseURL: the database's name, such as "userdb", without '/'.
      TDbRequestGetUserInfos(const estring& parUserDatabaseURL, const estring& parUpdatedUser);
      ~TDbRequestGetUserInfos() override;

      // Member name -> its value; valid until the request is deleted.
      const TUserInfosMap& GetUserInfos() const { return FUserInfos; }

      estring GetURLRequest(const estring& parServerURI) override;
      void InterpretRequestResult(int parHttpResultCode, const char* parResult) override;

    private:
      estring FUserDatabaseURL;
      estring FUpdatedUser;
      yajl_val FRootNode;  // owned
      TUserInfosMap FUserInfos;
    };

    // Writes a user's whole document (the name kept as given) from member pairs.
    class TDbRequestSetUserInfos : public IGenericDbStruct
    {
    public:
      // The values are only read here. A document the generator cannot write
      // makes the request fail when it runs.
      TDbRequestSetUserInfos(const estring& parUserDatabaseURL, const estring& parUpdatedUser,
                             TTypedMemoryView<const KovPair<estring, yajl_val>> parInfosToUpdate);

      size_t SizeDataToUpload_IFN() const override { return FPutData.size(); }
      size_t CopyDataToSend(void* parPtrBufferWrite, size_t parBufferSize) override;
      estring GetURLRequest(const estring& parServerURI) override;
      void InterpretRequestResult(int parHttpResultCode, const char* parResult) override;

      const estring& GetDocument() const { return FPutData; }

    private:
      estring FUserDatabaseURL;
      estring FUpdatedUser;
      estring FPutData;  // empty when the generator failed
      bool FFrozenProperty;
      size_t FSendIndex;
    };

    // Writes a parsed JSON value into a generator; the status of the last call.
    int yajl_gen_object(yajl_gen g, yajl_val parVal);
  }
}
