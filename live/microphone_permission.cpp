// live/microphone_permission.cpp
#include "live/microphone_permission.h"

namespace kavro::live::mic_permission {

// Asks the probe afresh on every call; "restricted" and "denied" are never returned.
int request_access(AudioServerProbe& probe) {
  return probe.reachable() ? kAuthorized : kNotDetermined;
}

}  // namespace kavro::live::mic_permission
