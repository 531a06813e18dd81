/*
 * Loads libcurl at run time instead of linking it. Each function the program uses is resolved into
 * one static TCurlApi table, then libcurl's global state is initialised. CurlIFP does this on its
 * first call and returns the table, or null if loading, symbol lookup or global initialisation
 * failed. Curl gives the same table by reference. IsCurlLoaded reports whether a load has
 * succeeded, without starting one.
 */
#include "ServerTools/Headers/CurlLibrary.h"

#include <dlfcn.h>

#include <atomic>

#include "KovCore/Headers/KovString.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"

namespace Kovan
{
  namespace Network
  {
    namespace
    {
      // dlsym returns a data pointer, so it is cast to the function pointer type of the table
      // field. The stored result doubles as the success flag, and a missing symbol gives false.
      template <typename TFunction>
      bool FindCurlFunction_(void* parLibrary, const char* parName, TFunction& outFunction)
      {
        outFunction = reinterpret_cast<TFunction>(dlsym(parLibrary, parName));
        return outFunction != nullptr;
      }

      // RTLD_NOW resolves libcurl's own dependencies at load time, so a broken install fails here
      // rather than at the first call. RTLD_LOCAL keeps its symbols out of libraries loaded later.
      // The handle is never closed, which keeps every resolved pointer valid for the life of the
      // process.
      const TCurlApi* LoadCurl_()
      {
        // The one the project builds against (libcurl 7.88, OpenSSL flavour).
        void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
        {
          // dlerror can return null, hence the fallback to an empty reason.
          const char* reason = dlerror();
          NetworkLog(LogSeverity::error, (estring("Couldn't load libcurl, HTTP requests will fail : ") + (reason != nullptr ? reason : "")).c_str());
          return nullptr;
        }
        // Static so the returned pointer outlives the call. After a partial lookup it keeps the
        // fields found so far, but it is not returned.
        static TCurlApi api;
        // The && chain stops at the first missing name, so the log line cannot say which symbol
        // was absent.
        const bool found =
          FindCurlFunction_(library, "curl_global_init", api.global_init) && FindCurlFunction_(library, "curl_global_cleanup", api.global_cleanup) &&
          FindCurlFunction_(library, "curl_multi_init", api.multi_init) && FindCurlFunction_(library, "curl_multi_cleanup", api.multi_cleanup) &&
          FindCurlFunction_(library, "curl_multi_add_handle", api.multi_add_handle) &&
          FindCurlFunction_(library, "curl_multi_remove_handle", api.multi_remove_handle) &&
          FindCurlFunction_(library, "curl_multi_perform", api.multi_perform) &&
          FindCurlFunction_(library, "curl_multi_info_read", api.multi_info_read) &&
          FindCurlFunction_(library, "curl_easy_init", api.easy_init) && FindCurlFunction_(library, "curl_easy_cleanup", api.easy_cleanup) &&
          FindCurlFunction_(library, "curl_easy_reset", api.easy_reset) && FindCurlFunction_(library, "curl_easy_setopt", api.easy_setopt) &&
          FindCurlFunction_(library, "curl_easy_getinfo", api.easy_getinfo) &&
          FindCurlFunction_(library, "curl_easy_strerror", api.easy_strerror) &&
          FindCurlFunction_(library, "curl_easy_escape", api.easy_escape) && FindCurlFunction_(library, "curl_free", api.free) &&
          FindCurlFunction_(library, "curl_mime_init", api.mime_init) && FindCurlFunction_(library, "curl_mime_free", api.mime_free) &&
          FindCurlFunction_(library, "curl_mime_addpart", api.mime_addpart) && FindCurlFunction_(library, "curl_mime_name", api.mime_name) &&
          FindCurlFunction_(library, "curl_mime_data", api.mime_data) && FindCurlFunction_(library, "curl_slist_append", api.slist_append) &&
          FindCurlFunction_(library, "curl_slist_free_all", api.slist_free_all) && FindCurlFunction_(library, "curl_url", api.url) &&
          FindCurlFunction_(library, "curl_url_cleanup", api.url_cleanup) && FindCurlFunction_(library, "curl_url_set", api.url_set) &&
          FindCurlFunction_(library, "curl_url_get", api.url_get) && FindCurlFunction_(library, "curl_url_strerror", api.url_strerror);
        if (!found)
        {
          NetworkLog(LogSeverity::error, "Couldn't find libcurl's functions, HTTP requests will fail.");
          return nullptr;
        }
        // libcurl 7.84 and later set themselves up safely from any thread.
        const CURLcode started = api.global_init(CURL_GLOBAL_SSL);
        if (started != CURLE_OK)
        {
          NetworkLog(LogSeverity::error, (estring("curl_global_init failed, HTTP requests will fail : ") + api.easy_strerror(started)).c_str());
          return nullptr;
        }
        return &api;
      }

      std::atomic<bool> sCurlLoaded_{false};
    }

    const TCurlApi* CurlIFP()
    {
      // A function-local static is initialised once even with concurrent callers, so libcurl is
      // loaded and set up at most once. A failure is cached as null and never retried.
      static const TCurlApi* const api = LoadCurl_();
      // The release pairs with the acquire in IsCurlLoaded, so a thread that reads true also sees
      // the filled table.
      if (api != nullptr)
        sCurlLoaded_.store(true, std::memory_order_release);
      return api;
    }

    // Callers must already have had a non-null CurlIFP; no check is made here.
    const TCurlApi& Curl() { return *CurlIFP(); }

    // Never triggers the load: it stays false until some call to CurlIFP has succeeded.
    bool IsCurlLoaded() { return sCurlLoaded_.load(std::memory_order_acquire); }
  }
}
