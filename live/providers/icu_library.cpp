// live/providers/icu_library.cpp
#include "live/providers/icu_library.h"

namespace kavro::live {
namespace {

// The version the headers were built for: ICU's sonames and function names
// both carry it.
Result<IcuLibrary> load_system_icu() {
  return load_icu_library("libicuuc.so." U_ICU_VERSION_SHORT);
}

}  // namespace

Result<IcuLibrary> load_icu_library(const char* soname) {
  KAVRO_ASSIGN_OR_RETURN(SystemLibrary library, SystemLibrary::open(soname, "The Unicode library"));
  IcuLibrary table;
  KAVRO_ICU_FUNCTIONS(KAVRO_SYSTEM_LIBRARY_BIND)
  return table;
}

Result<const IcuLibrary*> icu_library() { return load_once<IcuLibrary, load_system_icu>(); }

}  // namespace kavro::live
