// store/libsecret_library.h
// libsecret (libsecret-1.so.0), opened by the first connection to the Secret
// Service instead of at launch: libsecret brings libgcrypt and libgpg-error
// with it, and a launch reads no secret. Its headers stay (types, enums and
// the schema struct); the functions the secret store calls, the two behind
// its type and error macros among them, are bound once for the process. Safe
// from any thread.
//
//   KAVRO_ASSIGN_OR_RETURN(const LibsecretLibrary* secret, libsecret_library());
//   GType type = secret->secret_service_get_type();  // SECRET_TYPE_SERVICE
#pragma once

#include <libsecret/secret.h>

#include "base/system_library.h"

namespace kavro::secrets {

#define KAVRO_LIBSECRET_FUNCTIONS(X)    \
  X(secret_attributes_build)            \
  X(secret_collection_create)           \
  X(secret_collection_create_finish)    \
  X(secret_collection_for_alias)        \
  X(secret_collection_for_alias_finish) \
  X(secret_collection_get_locked)       \
  X(secret_error_get_quark)             \
  X(secret_item_get_locked)             \
  X(secret_item_get_secret)             \
  X(secret_service_clear)               \
  X(secret_service_clear_finish)        \
  X(secret_service_get_type)            \
  X(secret_service_open)                \
  X(secret_service_open_finish)         \
  X(secret_service_search)              \
  X(secret_service_search_finish)       \
  X(secret_service_store)               \
  X(secret_service_store_finish)        \
  X(secret_service_unlock)              \
  X(secret_service_unlock_finish)       \
  X(secret_value_get)                   \
  X(secret_value_new)                   \
  X(secret_value_unref)

struct LibsecretLibrary {
  KAVRO_LIBSECRET_FUNCTIONS(KAVRO_SYSTEM_LIBRARY_MEMBER)
};

// The library, opened at the first call; every call after a failure gives
// the same failure ("The Secret Service library is not available: ...").
Result<const LibsecretLibrary*> libsecret_library();

// The table from the library `soname` (the loader behind libsecret_library,
// open for tests).
Result<LibsecretLibrary> load_libsecret_library(const char* soname);

}  // namespace kavro::secrets
