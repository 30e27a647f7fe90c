// framework/sodium_library.h
// libsodium (libsodium.so.23), opened by the first update signature checked
// instead of at launch: a launch checks no signature. The functions the
// minisign check calls are bound once for the process, and sodium_init has
// run when the table is handed out; safe from any thread.
//
//   KAVRO_ASSIGN_OR_RETURN(const SodiumLibrary* sodium, sodium_library());
//   int bad = sodium->crypto_sign_verify_detached(sig, data, length, key);
#pragma once

#include <sodium.h>

#include "base/system_library.h"

namespace kavro::framework {

#define KAVRO_SODIUM_FUNCTIONS(X) \
  X(crypto_generichash)           \
  X(crypto_generichash_final)     \
  X(crypto_generichash_init)      \
  X(crypto_generichash_update)    \
  X(crypto_sign_verify_detached)  \
  X(sodium_init)

struct SodiumLibrary {
  KAVRO_SODIUM_FUNCTIONS(KAVRO_SYSTEM_LIBRARY_MEMBER)
};

// The library, opened at the first call; every call after a failure gives
// the same failure ("The signature library is not available: ...").
Result<const SodiumLibrary*> sodium_library();

// The table from the library `soname`, initialised (the loader behind
// sodium_library, open for tests).
Result<SodiumLibrary> load_sodium_library(const char* soname);

}  // namespace kavro::framework
