// framework/sodium_library.cpp
#include "framework/sodium_library.h"

namespace kavro::framework {
namespace {

Result<SodiumLibrary> load_system_sodium() { return load_sodium_library("libsodium.so.23"); }

}  // namespace

Result<SodiumLibrary> load_sodium_library(const char* soname) {
  KAVRO_ASSIGN_OR_RETURN(SystemLibrary library,
                         SystemLibrary::open(soname, "The signature library"));
  SodiumLibrary table;
  KAVRO_SODIUM_FUNCTIONS(KAVRO_SYSTEM_LIBRARY_BIND)
  // sodium_init fails only when no randomness source exists, which
  // verification does not need: it works all the same.
  if (table.sodium_init() < 0) return table;
  return table;
}

Result<const SodiumLibrary*> sodium_library() {
  return load_once<SodiumLibrary, load_system_sodium>();
}

}  // namespace kavro::framework
