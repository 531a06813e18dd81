// What the database's request documents share: where a document lives (the
// server root beside the accesser's database URI, a name as one URL path
// segment), parsing an answer with its warning, reading yajl numbers, and the
// writing side: taking a generated document, uploading it, judging the answer.
//
// The accesser's server URI names the statistics database ("http://host:5984/stats/",
// the trailing '/' optional): statistics documents are read right below it. The
// other databases (accounts, games, queues) are its siblings on the same server,
// so their requests start from the URI with its last path segment removed.
#pragma once
#include <cstddef>
#include <cstdint>

#include "KovCore/Headers/KovString.h"

typedef struct yajl_val_s* yajl_val;
typedef struct yajl_gen_t* yajl_gen;

namespace Kovan
{
  namespace Network
  {
    class IGenericDbStruct;

    namespace DbDocument
    {
      // The server root of a database URI, ending in '/': "http://h:5984/stats/"
      // and "http://h:5984/stats" give "http://h:5984/"; a URI without a path
      // gives itself with a '/' added.
      estring ServerRoot(const estring& parServerURI);

      // A document or database name as one percent-encoded path segment. False
      // (nothing addressed) for a name that is empty, starts with '_' (CouchDB's
      // own documents and databases) or is "." or "..".
      bool EncodeNameSegment(const estring& parName, estring& outSegment);

      // The name with control characters and bytes that are not well-formed
      // UTF-8 escaped, for a log line.
      estring EscapeForLog(const char* parText);

      // Logs "<parWho> refused the document name <name>" and gives the empty URL,
      // which makes the transfer fail without addressing anything.
      estring RefuseName(const char* parWho, const estring& parName);

      // Parses an answer; on failure logs parWarning, a line break and the
      // parser's text (escaped) as one warning, and returns null.
      yajl_val ParseOrWarn(const estring& parWarning, const char* parResult);

      // A number's integer value (a fraction truncated toward zero).
      int64_t IntegerValue(yajl_val parNumber);
      // A number's text exactly as the answer wrote it.
      const char* NumberText(yajl_val parNumber);
      // The member of an object with that name and JSON type (a yajl_type), or null.
      yajl_val Member(yajl_val parObject, const char* parName, int parType);

      // Frees the generator, having taken its text as the document when
      // parStatus (the status of the last generating step) and the taking
      // succeed; false, and the document untouched, otherwise.
      bool TakeGeneratedDocument(yajl_gen parGenerator, int parStatus, estring& outDocument);

      // The next part of a document being uploaded that fits the transfer's
      // buffer, from ioSendIndex on; the index moves past it. The bytes
      // copied, 0 once the whole document went.
      size_t CopyUploadPart(const void* parDocument, size_t parDocumentSize, size_t& ioSendIndex, void* outBuffer, size_t parBufferSize);

      // A document write's answer: any 2xx is success; otherwise the request's
      // error is a conflict (409), not found (404) or generic.
      void InterpretWriteResult(IGenericDbStruct& parRequest, int parHttpResultCode);
    }
  }
}
