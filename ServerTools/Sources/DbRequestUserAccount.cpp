/*
 * Reads and writes user account documents in userdb. FillUserInfoFromDb turns a stored document
 * into TDbUserInfo, decoding salt and password as hex when the salt text has 32 characters and as
 * unpadded Base64 otherwise. TDbRequestGetUserLoginInfo finds an account by lower-cased login, or
 * by Steam id through a view. When no database is in use, it can answer from the process-wide
 * placeholder account. TDbRequestGetHighestMmsId reads the largest mms_id, and
 * TDbRequestCreateAccount writes a new account document built once in its constructor.
 * TDbRequestGetAutoLogin reads an auto-login document and extracts the linked login and mms_id.
 */
#include "ServerTools/Headers/DbRequestUserAccount.h"

#include <yajl/yajl_gen.h>
#include <yajl/yajl_tree.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "KovCore/Headers/Base64.h"
#include "KovCore/Headers/MD5.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "ServerTools/Headers/DbDocumentSupport.h"

namespace Kovan
{
  namespace Network
  {
    namespace
    {
      // A stored salt of exactly this many characters is read as hex, which marks the PBKDF2 form.
      constexpr size_t SALT_HEX_CHARS_ = 32;

      // The placeholder account of the empty accesser; none until one is set.
      struct TPlaceholderAccount_
      {
        bool Set = false;
        StoredSalt Salt{};
        StoredPassword Password{};
      };
      // Shared by every TDbRequestGetUserLoginInfo in the process.
      TPlaceholderAccount_ gPlaceholder_;

      estring Decimal_(uint64_t parValue) { return estring(std::to_string(parValue).c_str()); }

      void Warn_(const char* parText) { NetworkLog(LogSeverity::warn, parText); }
      void Warn_(const estring& parText) { NetworkLog(LogSeverity::warn, parText.c_str()); }

      // Decodes a stored salt or digest in the account's form into the field; false when it does not decode whole.
      template <size_t N>
      bool DecodeStored_(const char* parText, bool parHexadecimal, std::array<uint8_t, N>& outField)
      {
        // Decoding into a temporary leaves outField unchanged on failure, even though Base64Decode
        // zeroes its buffer.
        std::array<uint8_t, N> bytes{};
        bool ok;
        if (parHexadecimal)
          ok = UnHexlify(parText, bytes.data(), N);
        else
        {
          // Stored without the two padding characters of standard Base64.
          std::string padded(parText);
          padded += "==\n";
          ok = Base64Decode(padded.c_str(), bytes.data(), N);
        }
        if (ok)
          outField = bytes;
        return ok;
      }

      yajl_gen_status GenText_(yajl_gen parGen, const char* parText, size_t parLength)
      {
        return yajl_gen_string(parGen, reinterpret_cast<const unsigned char*>(parText), parLength);
      }
    }

    // ------------------------------------------------------------ decoders

    bool Base64Decode(const char* parSource, uint8_t* outBuffer, size_t parBufferSize)
    {
      // A null source counts as empty text. Decoding succeeds when at least parBufferSize bytes
      // come out, and only the first parBufferSize are kept. Any failure zeroes the whole buffer.
      estring decoded;
      const char* source = parSource != nullptr ? parSource : "";
      if (Base64_Decode(source, source + std::strlen(source), decoded) && decoded.size() >= parBufferSize)
      {
        std::memcpy(outBuffer, decoded.c_str(), parBufferSize);
        return true;
      }
      std::memset(outBuffer, 0, parBufferSize);
      return false;
    }

    // Needs exactly two hex digits per byte. For a 2-byte buffer, "0aff" gives {0x0a, 0xff}, while
    // "0af" fails on the missing digit and "0aff00" fails on the extra text.
    bool UnHexlify(const char* parSource, uint8_t* outBuffer, size_t parBufferSize)
    {
      if (parSource == nullptr)
        return false;
      for (size_t i = 0; i < parBufferSize; ++i)
      {
        const char first = parSource[2 * i];
        // Each character is checked for the terminator before the next one is read, so a short
        // text is never read past its end.
        if (first == '\0')
          return false;
        const char second = parSource[2 * i + 1];
        if (second == '\0')
          return false;
        const int high = OneHexASCIIToI(first);
        const int low = OneHexASCIIToI(second);
        // Any result above 15 from OneHexASCIIToI is taken as a character that is not a hex digit.
        if (high > 15 || low > 15)
          return false;
        outBuffer[i] = uint8_t(16 * high + low);
      }
      return parSource[2 * parBufferSize] == '\0';
    }

    // Returns true on failure. The required keys are checked in order: _id, mms_id, salt_count,
    // salt, passwd. The first missing or undecodable one stops the fill, and the fields written
    // before it stay in userInfo. The optional keys that follow default to 0 or empty.
    bool FillUserInfoFromDb(TDbUserInfo& userInfo, yajl_val parNode)
    {
      using DbDocument::Member;
      yajl_val id = Member(parNode, "_id", yajl_t_string);
      if (id == nullptr)
      {
        Warn_("TDbRequestGetUserLoginInfo : missing _id key ???");
        return true;
      }
      userInfo.UserLogin = estring(YAJL_GET_STRING(id));
      yajl_val mmsId = Member(parNode, "mms_id", yajl_t_number);
      if (mmsId == nullptr)
      {
        Warn_("TDbRequestGetUserLoginInfo : missing mms_id key");
        return true;
      }
      userInfo.UserId = uint64_t(DbDocument::IntegerValue(mmsId));
      yajl_val saltCount = Member(parNode, "salt_count", yajl_t_number);
      if (saltCount == nullptr)
      {
        Warn_("TDbRequestGetUserLoginInfo : missing salt_count key");
        return true;
      }
      // Only the low 8 bits are kept, for example 300 becomes 44.
      userInfo.SaltCount = uint8_t(DbDocument::IntegerValue(saltCount));
      yajl_val salt = Member(parNode, "salt", yajl_t_string);
      if (salt == nullptr)
      {
        Warn_("TDbRequestGetUserLoginInfo : missing salt key");
        return true;
      }
      const char* saltText = YAJL_GET_STRING(salt);
      // The salt's length picks the form, and the password below is decoded in that same form.
      userInfo.UsePBKDF2Format = std::strlen(saltText) == SALT_HEX_CHARS_;
      // A salt or digest that does not decode whole would check passwords against zeros.
      if (!DecodeStored_(saltText, userInfo.UsePBKDF2Format, userInfo.Salt))
      {
        Warn_("TDbRequestGetUserLoginInfo : invalid salt value");
        return true;
      }
      yajl_val password = Member(parNode, "passwd", yajl_t_string);
      if (password == nullptr)
      {
        Warn_("TDbRequestGetUserLoginInfo : missing passwd key");
        return true;
      }
      if (!DecodeStored_(YAJL_GET_STRING(password), userInfo.UsePBKDF2Format, userInfo.Password))
      {
        Warn_("TDbRequestGetUserLoginInfo : invalid passwd value");
        return true;
      }

      yajl_val banEnd = Member(parNode, "ban_end_date", yajl_t_number);
      userInfo.BanEndDate = banEnd != nullptr ? uint64_t(DbDocument::IntegerValue(banEnd)) : 0;
      yajl_val steamId = Member(parNode, "steamid", yajl_t_string);
      // The Steam id is stored as decimal text. Text with no leading digits gives 0.
      userInfo.SteamId = steamId != nullptr ? uint64_t(std::strtol(YAJL_GET_STRING(steamId), nullptr, 10)) : 0;
      yajl_val editorId = Member(parNode, "quillonid", yajl_t_string);
      userInfo.EditorId = editorId != nullptr ? estring(YAJL_GET_STRING(editorId)) : estring();
      yajl_val dedicatedKey = Member(parNode, "dedicated_key", yajl_t_string);
      userInfo.DedicatedKey = dedicatedKey != nullptr ? estring(YAJL_GET_STRING(dedicatedKey)) : estring();
      yajl_val allowed = Member(parNode, "nb_dedicated_allowed", yajl_t_number);
      userInfo.NbDedicatedAllowed = allowed != nullptr ? uint32_t(DbDocument::IntegerValue(allowed)) : 0;
      // false means every required key was present and decoded.
      return false;
    }

    // ------------------------------------------------------- login lookup

    uint64_t TDbRequestGetUserLoginInfo::NextMmsUserId = 0;

    // The login is lower-cased before it names the document.
    TDbRequestGetUserLoginInfo::TDbRequestGetUserLoginInfo(const estring& parWantedUserLogin)
      : FWantedUserLogin(parWantedUserLogin.ToLower()), FWantedSteamId(0)
    {
    }

    // The login stays empty, which makes GetURLRequest use the by_steamid view.
    TDbRequestGetUserLoginInfo::TDbRequestGetUserLoginInfo(uint64_t parWantedSteamId) : FWantedSteamId(parWantedSteamId) {}

    // Returns false, leaving the password unchanged, when the text is not exactly the field's size
    // in hex.
    bool TDbRequestGetUserLoginInfo::SetPasswordInPBKDF2Format(const estring& parHexadecimal)
    {
      return DecodeStored_(parHexadecimal.c_str(), true, FUserInfo.Password);
    }

    bool TDbRequestGetUserLoginInfo::SetSaltInPBKDF2Format(const estring& parHexadecimal)
    {
      return DecodeStored_(parHexadecimal.c_str(), true, FUserInfo.Salt);
    }

    // Pre-increment, so the first id handed out is 1.
    uint64_t TDbRequestGetUserLoginInfo::GetNextMmsUserId()
    {
      return ++NextMmsUserId;
    }

    bool TDbRequestGetUserLoginInfo::SetPlaceholderAccount(const estring& parSaltHexadecimal, const estring& parPasswordHexadecimal)
    {
      TPlaceholderAccount_ account;
      // Both values must decode before anything is stored, so a failed call keeps the previous
      // placeholder.
      if (!DecodeStored_(parSaltHexadecimal.c_str(), true, account.Salt) || !DecodeStored_(parPasswordHexadecimal.c_str(), true, account.Password))
        return false;
      account.Set = true;
      gPlaceholder_ = account;
      return true;
    }

    void TDbRequestGetUserLoginInfo::ClearPlaceholderAccount()
    {
      gPlaceholder_ = TPlaceholderAccount_();
    }

    estring TDbRequestGetUserLoginInfo::GetURLRequest(const estring& parServerURI)
    {
      const estring root = DbDocument::ServerRoot(parServerURI);
      // With no login and a Steam id, the view is queried with the id as a quoted JSON string, for
      // example key=%22765%22. An empty login with Steam id 0 falls through to the name path.
      if (FWantedUserLogin.empty() && FWantedSteamId != 0)
        return root + "userdb/_design/user/_view/by_steamid?key=%22" + Decimal_(FWantedSteamId) + "%22&include_docs=true";
      estring segment;
      // The login must encode as one path segment. Otherwise the result of RefuseName is returned
      // as the URL.
      if (!DbDocument::EncodeNameSegment(FWantedUserLogin, segment))
        return DbDocument::RefuseName("TDbRequestGetUserLoginInfo", FWantedUserLogin);
      return root + "userdb/" + segment;
    }

    void TDbRequestGetUserLoginInfo::InterpretRequestResult(int parHttpResultCode, const char* parResult)
    {
      if (parHttpResultCode == 404)
      {
        SetError(TDatabaseError::DataNotFound);
        return;
      }
      yajl_val root = DbDocument::ParseOrWarn(estring("TDbRequestGetUserLoginInfo : Error parsing JSON result"), parResult);
      if (root == nullptr)
      {
        SetError(TDatabaseError::GenericError);
        return;
      }
      // A direct lookup returns the account document itself, while a view lookup wraps it in rows.
      yajl_val document = root;
      if (FWantedUserLogin.empty() && FWantedSteamId != 0)
      {
        yajl_val rows = DbDocument::Member(root, "rows", yajl_t_array);
        if (rows == nullptr)
        {
          Warn_("TDbRequestGetUserLoginInfo : Error parsing JSON view result\n");
          yajl_tree_free(root);
          SetError(TDatabaseError::GenericError);
          return;
        }
        // No matching row means the Steam id is unknown, and only the first row is used.
        if (YAJL_GET_ARRAY(rows)->len == 0)
        {
          Warn_("TDbRequestGetUserLoginInfo : Unknown SteamId\n");
          yajl_tree_free(root);
          SetError(TDatabaseError::DataNotFound);
          return;
        }
        document = DbDocument::Member(YAJL_GET_ARRAY(rows)->values[0], "doc", yajl_t_object);
      }
      // Filled before the tree is freed, because the strings read from it are copied into userInfo
      // here.
      const bool failed = FillUserInfoFromDb(FUserInfo, document);
      yajl_tree_free(root);
      if (failed)
        SetError(TDatabaseError::GenericError);
    }

    void TDbRequestGetUserLoginInfo::ActivateFakeEmptyDatabase()
    {
      // Without a placeholder, the base class behaviour applies.
      if (!gPlaceholder_.Set)
      {
        IGenericDbStruct::ActivateFakeEmptyDatabase();
        return;
      }
      // Each call takes a new id from the shared counter. The placeholder's salt and password are
      // used in PBKDF2 form with a salt count of 12, and UserLogin is left as it was.
      FUserInfo.UserId = GetNextMmsUserId();
      FUserInfo.SaltCount = 12;
      FUserInfo.UsePBKDF2Format = true;
      FUserInfo.Salt = gPlaceholder_.Salt;
      FUserInfo.Password = gPlaceholder_.Password;
    }

    // --------------------------------------------------------- highest id

    estring TDbRequestGetHighestMmsId::GetURLRequest(const estring& parServerURI)
    {
      // Sorted by mms_id in descending order with limit 1, the only row carries the largest id.
      return DbDocument::ServerRoot(parServerURI) + "userdb/_design/user/_view/by_mms_id?descending=true&limit=1";
    }

    void TDbRequestGetHighestMmsId::InterpretRequestResult(int parHttpResultCode, const char* parResult)
    {
      if (parHttpResultCode == 404)
      {
        Warn_("TDbRequestGetHighestMmsId : resultCode is HttpCodeNotFound");
        SetError(TDatabaseError::DataNotFound);
        return;
      }
      yajl_val root = DbDocument::ParseOrWarn(estring("TDbRequestGetHighestMmsId : Error parsing JSON result"), parResult);
      if (root == nullptr)
      {
        SetError(TDatabaseError::GenericError);
        return;
      }
      TDatabaseError::Type error = TDatabaseError::Length;  // none
      yajl_val total = DbDocument::Member(root, "total_rows", yajl_t_number);
      yajl_val rows = DbDocument::Member(root, "rows", yajl_t_array);
      // An empty database gives 0 and no error. A missing total_rows also gives 0, but reports
      // GenericError.
      if (total == nullptr || DbDocument::IntegerValue(total) == 0)
      {
        if (total == nullptr)
        {
          Warn_("TDbRequestGetHighestMmsId : missing total_rows key");
          error = TDatabaseError::GenericError;
        }
        NetworkLog(LogSeverity::info, "TDbRequestGetHighestMmsId : No user in database");
        FHighestMmsId = 0;
      }
      else if (rows == nullptr || YAJL_GET_ARRAY(rows)->len == 0)
      {
        Warn_("TDbRequestGetHighestMmsId : failed to parse rows");
        error = TDatabaseError::GenericError;
      }
      else if (yajl_val key = DbDocument::Member(YAJL_GET_ARRAY(rows)->values[0], "key", yajl_t_number))
        FHighestMmsId = uint64_t(DbDocument::IntegerValue(key));
      else
      {
        Warn_("TDbRequestGetHighestMmsId : missing key \"key\"");
        error = TDatabaseError::GenericError;
      }
      yajl_tree_free(root);
      // Length means no error occurred in the branches above.
      if (error != TDatabaseError::Length)
        SetError(error);
    }

    // ------------------------------------------------------ create account

    TDbRequestCreateAccount::TDbRequestCreateAccount(const estring& parLogin, uint64_t parMmsId, const estring& parSalt, uint8_t parSaltCount,
                                                     const estring& parPassword)
      : FSendIndex(0), FLogin(parLogin)
    {
      // The generator escapes every text, so no value can leave its string.
      yajl_gen gen = yajl_gen_alloc(nullptr);
      // If allocation fails, FPutData stays empty, so GetURLRequest returns an empty URL.
      if (gen == nullptr)
      {
        Warn_("TDbRequestCreateAccount : failed to write JSON format");
        return;
      }
      // The ids are passed as decimal text to yajl_gen_number, so mms_id and salt_count are stored
      // as JSON numbers, the type FillUserInfoFromDb reads back.
      const std::string id = std::to_string(parMmsId);
      const std::string count = std::to_string(unsigned(parSaltCount));
      yajl_gen_status status = yajl_gen_map_open(gen);
      // status keeps the first failure. Later steps still run, but they cannot hide an earlier
      // error.
      auto step = [&](yajl_gen_status parStatus) {
        if (status == yajl_gen_status_ok)
          status = parStatus;
      };
      step(GenText_(gen, "mms_id", 6));
      step(yajl_gen_number(gen, id.c_str(), id.size()));
      step(GenText_(gen, "salt_count", 10));
      step(yajl_gen_number(gen, count.c_str(), count.size()));
      step(GenText_(gen, "passwd", 6));
      step(GenText_(gen, parPassword.c_str(), parPassword.size()));
      step(GenText_(gen, "salt", 4));
      step(GenText_(gen, parSalt.c_str(), parSalt.size()));
      step(yajl_gen_map_close(gen));
      if (!DbDocument::TakeGeneratedDocument(gen, status, FPutData))
        Warn_("TDbRequestCreateAccount : failed to write JSON format");
    }

    size_t TDbRequestCreateAccount::CopyDataToSend(void* parPtrBufferWrite, size_t parBufferSize)
    {
      // FSendIndex carries the upload position between calls over the fixed FPutData.
      return DbDocument::CopyUploadPart(FPutData.c_str(), FPutData.size(), FSendIndex, parPtrBufferWrite, parBufferSize);
    }

    estring TDbRequestCreateAccount::GetURLRequest(const estring& parServerURI)
    {
      // Without a document the transfer would be a GET that reports success.
      if (FPutData.empty())
        return estring();
      estring segment;
      if (!DbDocument::EncodeNameSegment(FLogin, segment))
        return DbDocument::RefuseName("TDbRequestCreateAccount", FLogin);
      return DbDocument::ServerRoot(parServerURI) + "userdb/" + segment;
    }

    void TDbRequestCreateAccount::InterpretRequestResult(int parHttpResultCode, const char*)
    {
      // Any status outside 2xx, such as 409, is logged and reported as GenericError.
      if (parHttpResultCode >= 200 && parHttpResultCode <= 299)
        return;
      Warn_(estring("TDbRequestCreateAccount::InterpretRequestResult() error : request failed with httpCode : ") + Decimal_(uint64_t(parHttpResultCode)));
      SetError(TDatabaseError::GenericError);
    }

    // ---------------------------------------------------------- auto-login

    KovPair<const char*, uint64_t> ExtractAutoLoginInfo(yajl_val parNode)
    {
      // Both keys are required. The returned text points into the parsed tree, so it must be
      // copied before the tree is freed.
      yajl_val mmsId = DbDocument::Member(parNode, "mms_id", yajl_t_number);
      yajl_val login = DbDocument::Member(parNode, "linked_account", yajl_t_string);
      if (mmsId == nullptr || login == nullptr)
        return KovPair<const char*, uint64_t>(nullptr, 0);
      return KovPair<const char*, uint64_t>(YAJL_GET_STRING(login), uint64_t(DbDocument::IntegerValue(mmsId)));
    }

    estring TDbRequestGetAutoLogin::GetURLRequest(const estring& parServerURI)
    {
      estring segment;
      // The auto-login id must encode as one path segment. Otherwise the result of RefuseName is
      // returned as the URL.
      if (!DbDocument::EncodeNameSegment(FAutoLoginId, segment))
        return DbDocument::RefuseName("TDbRequestGetAutoLogin", FAutoLoginId);
      return DbDocument::ServerRoot(parServerURI) + "userdb/" + segment;
    }

    void TDbRequestGetAutoLogin::InterpretRequestResult(int parHttpResultCode, const char* parResult)
    {
      if (parHttpResultCode == 404)
      {
        SetError(TDatabaseError::DataNotFound);
        return;
      }
      yajl_val root = DbDocument::ParseOrWarn(estring("TDbRequestGetAutoLogin : Error parsing JSON result"), parResult);
      if (root == nullptr)
      {
        SetError(TDatabaseError::GenericError);
        return;
      }
      const KovPair<const char*, uint64_t> info = ExtractAutoLoginInfo(root);
      const bool found = info.first != nullptr;
      if (found)
      {
        // Copied here, before yajl_tree_free releases the text info.first points to.
        Login = estring(info.first);
        MmsId = info.second;
      }
      yajl_tree_free(root);
      if (!found)
      {
        // The id is escaped before logging, because it comes from outside this request.
        Warn_(estring("ExtractAutoLoginInfo : wrong format for document userdb/") + DbDocument::EscapeForLog(FAutoLoginId.c_str()));
        SetError(TDatabaseError::GenericError);
      }
    }
  }
}
