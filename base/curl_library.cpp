// base/curl_library.cpp
#include "base/curl_library.h"

namespace kavro {
namespace {

// Fixes the system soname so the loader can be handed to load_once as a template argument that
// takes no parameters.
Result<CurlLibrary> load_system_curl() { return load_curl_library("libcurl.so.4"); }

}  // namespace

Result<CurlLibrary> load_curl_library(const char* soname) {
  KAVRO_ASSIGN_OR_RETURN(SystemLibrary library,
                         SystemLibrary::open(soname, "The HTTP client library"));
  CurlLibrary table;
  KAVRO_CURL_FUNCTIONS(KAVRO_SYSTEM_LIBRARY_BIND)
  const CURLcode init = table.curl_global_init(CURL_GLOBAL_DEFAULT);
  // Global initialisation runs before the table is returned, so any table handed out is ready; the
  // failure text comes from the just-bound curl_easy_strerror.
  if (init != CURLE_OK) {
    return FailedPrecondition(std::string("The HTTP client library is not available: ") +
                              "cannot initialise " + soname + ": " +
                              table.curl_easy_strerror(init));
  }
  return table;
}

Result<const CurlLibrary*> curl_library() { return load_once<CurlLibrary, load_system_curl>(); }

}  // namespace kavro
