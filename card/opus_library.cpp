// card/opus_library.cpp
#include "card/opus_library.h"

namespace kavro::card {
namespace {

// The shared loader always opens libopus.so.0, while load_opus_library takes any soname.
Result<OpusLibrary> load_system_opus() { return load_opus_library("libopus.so.0"); }

}  // namespace

Result<OpusLibrary> load_opus_library(const char* soname) {
  KAVRO_ASSIGN_OR_RETURN(SystemLibrary library, SystemLibrary::open(soname, "The Opus library"));
  OpusLibrary table;
  // Expands to one bind step for each name in KAVRO_OPUS_FUNCTIONS. The same list declares the
  // OpusLibrary members, so adding a function there adds both the member and its lookup.
  KAVRO_OPUS_FUNCTIONS(KAVRO_SYSTEM_LIBRARY_BIND)
  return table;
}

Result<const OpusLibrary*> opus_library() { return load_once<OpusLibrary, load_system_opus>(); }

}  // namespace kavro::card
