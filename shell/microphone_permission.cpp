// shell/microphone_permission.cpp
#include "shell/microphone_permission.h"

namespace kavro::mic_permission {

int request_access(AudioServerProbe& probe) {
  return probe.reachable() ? kAuthorized : kNotDetermined;
}

}  // namespace kavro::mic_permission
