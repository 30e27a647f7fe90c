// base/curl_library.h
// libcurl (libcurl.so.4), opened by the first HTTP transfer instead of at
// launch: libcurl brings some thirty libraries with it (HTTP/2, IDN, SSH,
// RTMP, Kerberos, LDAP, SASL, GnuTLS...), and a launch needs none of them.
// Its functions are bound once for the process and curl_global_init has run
// when the table is handed out; safe from any thread.
//
//   KAVRO_ASSIGN_OR_RETURN(const CurlLibrary* curl, curl_library());
//   CURL* easy = curl->curl_easy_init();
#pragma once

#include <curl/curl.h>

#include "base/system_library.h"

namespace kavro {

#define KAVRO_CURL_FUNCTIONS(X) \
  X(curl_easy_cleanup)          \
  X(curl_easy_getinfo)          \
  X(curl_easy_init)             \
  X(curl_easy_setopt)           \
  X(curl_easy_strerror)         \
  X(curl_global_init)           \
  X(curl_multi_add_handle)      \
  X(curl_multi_cleanup)         \
  X(curl_multi_info_read)       \
  X(curl_multi_init)            \
  X(curl_multi_perform)         \
  X(curl_multi_poll)            \
  X(curl_multi_remove_handle)   \
  X(curl_multi_strerror)        \
  X(curl_slist_append)          \
  X(curl_slist_free_all)

struct CurlLibrary {
  KAVRO_CURL_FUNCTIONS(KAVRO_SYSTEM_LIBRARY_MEMBER)
};

// The library, opened at the first call; every call after a failure gives
// the same failure ("The HTTP client library is not available: ...").
Result<const CurlLibrary*> curl_library();

// The table from the library `soname`, globally initialised (the loader
// behind curl_library, open for tests).
Result<CurlLibrary> load_curl_library(const char* soname);

}  // namespace kavro
