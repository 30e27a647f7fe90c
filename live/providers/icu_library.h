// live/providers/icu_library.h
// ICU's common library (libicuuc), opened by the first comparison of two
// segments' texts instead of at launch: ICU and its data cost a launch tens
// of milliseconds of relocation, and a launch compares no text. Only its C
// functions are bound (their names carry the version, as ICU's headers
// rename them), once for the process; safe from any thread.
//
//   KAVRO_ASSIGN_OR_RETURN(const IcuLibrary* icu, icu_library());
//   bool letter = icu->u_isalnum(c);
#pragma once

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/uvernum.h>

#include "base/system_library.h"

namespace kavro::live {

#define KAVRO_ICU_FUNCTIONS(X) \
  X(u_isalnum)                 \
  X(u_strFromUTF8WithSub)      \
  X(u_strToLower)

struct IcuLibrary {
  KAVRO_ICU_FUNCTIONS(KAVRO_SYSTEM_LIBRARY_MEMBER)
};

// The library, opened at the first call; every call after a failure gives
// the same failure ("The Unicode library is not available: ...").
Result<const IcuLibrary*> icu_library();

// The table from the library `soname` (the loader behind icu_library, open
// for tests).
Result<IcuLibrary> load_icu_library(const char* soname);

}  // namespace kavro::live
