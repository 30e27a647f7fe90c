// shell/command_permissions.cpp
#include "shell/command_permissions.h"

namespace kavro::shell {

OrderedJson PermissionStatus::to_json() const {
  return OrderedJson{{"microphone", microphone},
              {"systemAudio", system_audio},
              {"calendar", calendar},
              {"systemAudioRequired", system_audio_required},
              {"restartRequired", restart_required}};
}

}  // namespace kavro::shell
