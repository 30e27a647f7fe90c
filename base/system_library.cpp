// base/system_library.cpp
#include "base/system_library.h"

#include <dlfcn.h>

namespace kavro {
namespace {

std::string dl_failure() {
  const char* reason = ::dlerror();
  return reason != nullptr ? reason : "unknown reason";
}

}  // namespace

Result<SystemLibrary> SystemLibrary::open(const char* soname, const std::string& what) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return FailedPrecondition(what + " is not available: cannot load " + soname + ": " +
                              dl_failure());
  }
  return SystemLibrary(handle, soname, what);
}

Status SystemLibrary::find(const char* name, void** found) const {
  ::dlerror();
  *found = ::dlsym(handle_, name);
  if (*found == nullptr) {
    return FailedPrecondition(what_ + " is not available: " + soname_ + " has no " + name);
  }
  return Status::Ok();
}

}  // namespace kavro
