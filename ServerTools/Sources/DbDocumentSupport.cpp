/*
 * Helpers for building and reading CouchDB documents over HTTP. They derive the server root from a
 * database URI, check and percent-encode document names and escape text for logs. They also parse
 * answers with yajl's tree API, read members and numbers from the parsed tree and collect a yajl
 * generator's output. Finally, they feed an upload body in chunks and map a write's HTTP status to
 * a database error. The functions share no state.
 */
#include "ServerTools/Headers/DbDocumentSupport.h"

#include <yajl/yajl_gen.h>
#include <yajl/yajl_tree.h>

#include <algorithm>
#include <cstring>

#include "KovCore/Headers/TextEncodings.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "ServerTools/Headers/DatabaseAccesser.h"

namespace Kovan
{
  namespace Network
  {
    namespace DbDocument
    {
      namespace
      {
        constexpr size_t PARSE_ERROR_BUFFER_SIZE_ = 2048;
        constexpr char HEX_[] = "0123456789ABCDEF";

        bool IsUnreserved_(unsigned char c)
        {
          return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
        }
      }

      estring ServerRoot(const estring& parServerURI)
      {
        const char* text = parServerURI.c_str();
        const size_t length = parServerURI.size();
        const char* scheme = std::strstr(text, "://");
        const size_t authority = scheme != nullptr ? size_t(scheme - text) + 3 : 0;
        size_t pathStart = authority;
        while (pathStart < length && text[pathStart] != '/')
          ++pathStart;
        if (pathStart >= length)
          return parServerURI + "/";
        size_t end = length;
        if (end > pathStart + 1 && text[end - 1] == '/')
          --end;
        // Back to the '/' before the last segment, kept.
        size_t cut = end;
        while (cut > pathStart && text[cut - 1] != '/')
          --cut;
        return estring(text, cut);
      }

      bool EncodeNameSegment(const estring& parName, estring& outSegment)
      {
        outSegment.clear();
        // Refused names leave outSegment empty.
        if (parName.empty() || parName.c_str()[0] == '_' || parName == estring(".") || parName == estring(".."))
          return false;
        // Every byte outside the unreserved set is percent-encoded, so "a b" gives "a%20b" and
        // "a/b" gives "a%2Fb".
        for (size_t i = 0; i < parName.size(); ++i)
        {
          const unsigned char c = static_cast<unsigned char>(parName.c_str()[i]);
          if (IsUnreserved_(c))
            outSegment += char(c);
          else
          {
            outSegment += '%';
            outSegment += HEX_[c >> 4];
            outSegment += HEX_[c & 15];
          }
        }
        return true;
      }

      estring EscapeForLog(const char* parText)
      {
        estring text;
        // A null text gives a null end, so the loop runs zero times and the result is empty.
        const char* const end = parText != nullptr ? parText + std::strlen(parText) : nullptr;
        for (const char* p = parText; p != end; ++p)
        {
          const unsigned char c = static_cast<unsigned char>(*p);
          // A well-formed UTF-8 character that is no control stands whole; any
          // other byte from 0x80 up is escaped.
          const char* next = p;
          UTF32 character = 0;
          // The 0x9F bound leaves out the C1 controls U+0080 to U+009F, which are escaped byte by
          // byte like invalid sequences.
          if (c >= 0x80 && ReadNextUTF8CharAndAdvance(next, end, character) == ConversionResult::ConversionOk && character > 0x9F)
          {
            text += estring(p, size_t(next - p));
            // Set to next - 1 because the loop's ++p then lands on the following character.
            p = next - 1;
          }
          else if (c == '\n')
            text += "\\n";
          else if (c < 0x20 || c >= 0x7F)
          {
            text += "\\x";
            text += HEX_[c >> 4];
            text += HEX_[c & 15];
          }
          else
            text += char(c);
        }
        return text;
      }

      estring RefuseName(const char* parWho, const estring& parName)
      {
        estring text(parWho);
        text += " refused the document name \"";
        text += EscapeForLog(parName.c_str());
        text += "\"";
        NetworkLog(LogSeverity::warn, text.c_str());
        // The empty result lets a caller return it directly as its refused name.
        return estring();
      }

      yajl_val ParseOrWarn(const estring& parWarning, const char* parResult)
      {
        char error[PARSE_ERROR_BUFFER_SIZE_];
        error[0] = '\0';
        yajl_val root = yajl_tree_parse(parResult != nullptr ? parResult : "", error, sizeof error);
        // A non-null tree belongs to the caller, who frees it with yajl_tree_free.
        if (root != nullptr)
          return root;
        // Forces a terminator in case the message filled the buffer.
        error[sizeof error - 1] = '\0';
        estring text(parWarning);
        text += "\n";
        // The parser's message quotes the answer it choked on.
        text += EscapeForLog(error);
        NetworkLog(LogSeverity::warn, text.c_str());
        return nullptr;
      }

      int64_t IntegerValue(yajl_val parNumber)
      {
        if (YAJL_IS_INTEGER(parNumber))
          return int64_t(YAJL_GET_INTEGER(parNumber));
        // The bounds sit just inside int64's range of about ±9.22e18, and NaN fails both
        // comparisons.
        const double value = YAJL_GET_DOUBLE(parNumber);
        // Out of range (or not a number) gives 0 rather than an undefined conversion.
        if (!(value > -9.2e18 && value < 9.2e18))
          return 0;
        return int64_t(value);
      }

      const char* NumberText(yajl_val parNumber)
      {
        // Expects a number node; r holds the number as it appeared in the answer.
        return parNumber->u.number.r;
      }

      yajl_val Member(yajl_val parObject, const char* parName, int parType)
      {
        if (parObject == nullptr)
          return nullptr;
        const char* path[] = {parName, nullptr};
        // Returns null when the member is missing or has another type.
        return yajl_tree_get(parObject, path, yajl_type(parType));
      }

      bool TakeGeneratedDocument(yajl_gen parGenerator, int parStatus, estring& outDocument)
      {
        const unsigned char* buffer = nullptr;
        size_t length = 0;
        int status = parStatus;
        if (status == yajl_gen_status_ok)
          status = yajl_gen_get_buf(parGenerator, &buffer, &length);
        if (status == yajl_gen_status_ok)
          outDocument = estring(reinterpret_cast<const char*>(buffer), length);
        // The generator is freed on every path, so the caller must not use it afterwards.
        // outDocument changes only on success.
        yajl_gen_free(parGenerator);
        return status == yajl_gen_status_ok;
      }

      size_t CopyUploadPart(const void* parDocument, size_t parDocumentSize, size_t& ioSendIndex, void* outBuffer, size_t parBufferSize)
      {
        // The index is clamped to the size first, so an index past the end sends nothing. For
        // example, a 10-byte document with index 7 and a 5-byte buffer copies 3 bytes and leaves
        // the index at 10; the next call returns 0, ending the upload.
        const size_t n = std::min(parBufferSize, parDocumentSize - std::min(ioSendIndex, parDocumentSize));
        if (n != 0)
          std::memcpy(outBuffer, static_cast<const char*>(parDocument) + ioSendIndex, n);
        ioSendIndex += n;
        return n;
      }

      void InterpretWriteResult(IGenericDbStruct& parRequest, int parHttpResultCode)
      {
        // Any 2xx status is success and leaves the request untouched.
        if (parHttpResultCode >= 200 && parHttpResultCode <= 299)
          return;
        if (parHttpResultCode == 409)
          parRequest.SetError(TDatabaseError::ConflictWrite);
        else if (parHttpResultCode == 404)
          parRequest.SetError(TDatabaseError::DataNotFound);
        else
          parRequest.SetError(TDatabaseError::GenericError);
      }
    }
  }
}
