// Account documents of the back end's user database "userdb": one JSON document
// per account, named by its login, with the match-making user id, the password
// digest and salt, a ban end date, store and publisher account ids and the
// dedicated-server allowance. The requests read an account (by login or by store
// id through the "user" design document's views), find the highest user id in
// use, create an account and resolve an automatic-login id.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "KovCore/Headers/KovPair.h"
#include "KovCore/Headers/KovString.h"
#include "ServerTools/Headers/DatabaseAccesser.h"

typedef struct yajl_val_s* yajl_val;

namespace Kovan
{
  namespace Network
  {
    using StoredPassword = std::array<uint8_t, 28>;  // a password digest
    using StoredSalt = std::array<uint8_t, 16>;

    struct TDbUserInfo
    {
      estring UserLogin;       // the document name
      estring DedicatedKey;    // key of the account's dedicated servers
      estring EditorId;        // account id at the game's publisher
      uint64_t UserId = 0xFFFFFFFFFFFFFFFFull;  // match-making user id
      uint64_t BanEndDate = 0;  // as the document stores it; 0: none
      uint64_t SteamId = 0;     // store platform account; 0: none
      StoredPassword Password{};
      StoredSalt Salt{};
      uint32_t NbDedicatedAllowed = 0;
      uint8_t SaltCount = 0;
      // Digest and salt stored as hexadecimal text (true) or unpadded Base64 (false).
      bool UsePBKDF2Format = false;
    };

    // Standard Base64 (the caller appends any padding) into exactly
    // parBufferSize bytes. False, with the buffer zeroed, when the text is not
    // Base64 or decodes to fewer bytes.
    bool Base64Decode(const char* parSource, uint8_t* outBuffer, size_t parBufferSize);
    // Pairs of hexadecimal digits into parBufferSize bytes. False when the text
    // holds a character that is not a hexadecimal digit, ends early (the bytes
    // decoded so far stay), or goes on past the 2 x parBufferSize characters.
    bool UnHexlify(const char* parSource, uint8_t* outBuffer, size_t parBufferSize);
    // Reads an account document. True (failure, with a warning) when a required
    // member is missing or the salt or digest does not decode; the fields read
    // before stay set.
    bool FillUserInfoFromDb(TDbUserInfo& userInfo, yajl_val parNode);

    // Reads one account, by login (the document, lower case) or by store id.
    class TDbRequestGetUserLoginInfo : public IGenericDbStruct
    {
    public:
      explicit TDbRequestGetUserLoginInfo(const estring& parWantedUserLogin);
      explicit TDbRequestGetUserLoginInfo(uint64_t parWantedSteamId);

      TDbUserInfo& GetDbUserInfoResult() { return FUserInfo; }
      void SetMmsUserId(uint64_t parId) { FUserInfo.UserId = parId; }
      // Hexadecimal text of exactly 56 (digest) or 32 (salt) digits; false, the
      // field unchanged, for any other text.
      bool SetPasswordInPBKDF2Format(const estring& parHexadecimal);
      bool SetSaltInPBKDF2Format(const estring& parHexadecimal);
      void SetSaltCount(uint8_t parCount) { FUserInfo.SaltCount = parCount; }
      void SetUsePBKDF2Format(bool parUse) { FUserInfo.UsePBKDF2Format = parUse; }
      // Hands out the next placeholder user id (1 for the first of the process).
      static uint64_t GetNextMmsUserId();

      // The account the empty accesser answers with: salt and digest as
      // hexadecimal text. There is none until one is set (tests set one); without
      // it the empty accesser's answer is a failure.
      static bool SetPlaceholderAccount(const estring& parSaltHexadecimal, const estring& parPasswordHexadecimal);
      static void ClearPlaceholderAccount();

      estring GetURLRequest(const estring& parServerURI) override;
      void InterpretRequestResult(int parHttpResultCode, const char* parResult) override;
      void ActivateFakeEmptyDatabase() override;

    private:
      TDbUserInfo FUserInfo;
      estring FWantedUserLogin;  // lower case; empty when looking up by store id
      uint64_t FWantedSteamId;   // 0 when looking up by login
      static uint64_t NextMmsUserId;
    };

    // The highest match-making user id in use (the first key of the descending view).
    class TDbRequestGetHighestMmsId : public IGenericDbStruct
    {
    public:
      TDbRequestGetHighestMmsId() : FHighestMmsId(0) {}
      uint64_t GetHighestMmdId() const { return FHighestMmsId; }

      estring GetURLRequest(const estring& parServerURI) override;
      void InterpretRequestResult(int parHttpResultCode, const char* parResult) override;

    private:
      uint64_t FHighestMmsId;
    };

    // Creates the account document of a login (a PUT; an existing login answers 409).
    class TDbRequestCreateAccount : public IGenericDbStruct
    {
    public:
      // Salt and password are the stored text forms.
      TDbRequestCreateAccount(const estring& parLogin, uint64_t parMmsId, const estring& parSalt, uint8_t parSaltCount, const estring& parPassword);

      size_t SizeDataToUpload_IFN() const override { return FPutData.size(); }
      size_t CopyDataToSend(void* parPtrBufferWrite, size_t parBufferSize) override;
      estring GetURLRequest(const estring& parServerURI) override;
      void InterpretRequestResult(int parHttpResultCode, const char* parResult) override;

      const estring& GetDocument() const { return FPutData; }

    private:
      size_t FSendIndex;
      estring FPutData;  // empty when the document could not be generated
      estring FLogin;
    };

    // Resolves an automatic-login id (the document name) to its login and user id.
    class TDbRequestGetAutoLogin : public IGenericDbStruct
    {
    public:
      explicit TDbRequestGetAutoLogin(const estring& parAutoLoginId) : MmsId(0), FAutoLoginId(parAutoLoginId) {}

      estring GetURLRequest(const estring& parServerURI) override;
      void InterpretRequestResult(int parHttpResultCode, const char* parResult) override;

      estring Login;   // the linked login, set by the answer
      uint64_t MmsId;  // the linked user id, set by the answer

    private:
      estring FAutoLoginId;
    };

    // (the linked login, the user id) of an automatic-login document, or (null, 0)
    // unless it has a string "linked_account" and a number "mms_id".
    KovPair<const char*, uint64_t> ExtractAutoLoginInfo(yajl_val parNode);
  }
}
