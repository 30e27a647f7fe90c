// store/libsecret_library.cpp
#include "store/libsecret_library.h"

namespace kavro::secrets {
namespace {

Result<LibsecretLibrary> load_system_libsecret() {
  // Opened by the versioned soname.
  return load_libsecret_library("libsecret-1.so.0");
}

}  // namespace

Result<LibsecretLibrary> load_libsecret_library(const char* soname) {
  KAVRO_ASSIGN_OR_RETURN(SystemLibrary library,
                         SystemLibrary::open(soname, "The Secret Service library"));
  LibsecretLibrary table;
  // Expands to one bind for each function listed in KAVRO_LIBSECRET_FUNCTIONS, filling table from
  // library.
  KAVRO_LIBSECRET_FUNCTIONS(KAVRO_SYSTEM_LIBRARY_BIND)
  return table;
}

Result<const LibsecretLibrary*> libsecret_library() {
  // Tests call load_libsecret_library with their own soname; this path always uses the system
  // soname.
  return load_once<LibsecretLibrary, load_system_libsecret>();
}

}  // namespace kavro::secrets
