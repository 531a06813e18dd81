// libcurl, loaded by the first caller rather than with the program (the first
// transfer, or the start-up check of a configured result address): with the
// TLS, LDAP and Kerberos libraries it brings, it is about half of what an idle
// server holds in memory, and a server with neither needs none of it.
// The calls below are the only ones the server makes; the transfers and the URL
// reader share them, so libcurl is set up in this one place.
#pragma once
#include <curl/curl.h>

namespace Kovan
{
  namespace Network
  {
    struct TCurlApi
    {
      decltype(&::curl_global_init) global_init;
      decltype(&::curl_global_cleanup) global_cleanup;
      decltype(&::curl_multi_init) multi_init;
      decltype(&::curl_multi_cleanup) multi_cleanup;
      decltype(&::curl_multi_add_handle) multi_add_handle;
      decltype(&::curl_multi_remove_handle) multi_remove_handle;
      decltype(&::curl_multi_perform) multi_perform;
      decltype(&::curl_multi_info_read) multi_info_read;
      decltype(&::curl_easy_init) easy_init;
      decltype(&::curl_easy_cleanup) easy_cleanup;
      decltype(&::curl_easy_reset) easy_reset;
      decltype(&::curl_easy_setopt) easy_setopt;
      decltype(&::curl_easy_getinfo) easy_getinfo;
      decltype(&::curl_easy_strerror) easy_strerror;
      decltype(&::curl_easy_escape) easy_escape;
      decltype(&::curl_free) free;
      decltype(&::curl_mime_init) mime_init;
      decltype(&::curl_mime_free) mime_free;
      decltype(&::curl_mime_addpart) mime_addpart;
      decltype(&::curl_mime_name) mime_name;
      decltype(&::curl_mime_data) mime_data;
      decltype(&::curl_slist_append) slist_append;
      decltype(&::curl_slist_free_all) slist_free_all;
      decltype(&::curl_url) url;
      decltype(&::curl_url_cleanup) url_cleanup;
      decltype(&::curl_url_set) url_set;
      decltype(&::curl_url_get) url_get;
      decltype(&::curl_url_strerror) url_strerror;
    };

    // libcurl, loaded and set up (with SSL) on the first call; null, logged
    // once, when it cannot be.
    const TCurlApi* CurlIFP();
    // Only for handles and results that exist, hence a loaded library.
    const TCurlApi& Curl();
    // Whether an earlier call loaded it (and so whether there is a set-up to undo).
    bool IsCurlLoaded();
  }
}
