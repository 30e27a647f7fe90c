// sonotap/permission_provider.cpp
#include "sonotap/permission_provider.h"

namespace kavro::sonotap {

const char* permission_state_text(PermissionState state) {
  switch (state) {
    case PermissionState::kGranted:
      return "granted";
    case PermissionState::kNotDetermined:
      return "notDetermined";
    case PermissionState::kDenied:
      break;
  }
  return "denied";
}

}  // namespace kavro::sonotap
