// shell/services.h
// The program's long-lived services, in one object: built once by start-up
// (the composition root) before the App and destroyed after it, and handed by
// reference to each install_<area>_bodies and to the start-up hooks. Nothing
// reaches them any other way: no registry, no singleton, no default argument.
// Each member keeps its own threading rule; the object itself is never
// replaced. Later subsystems add their managers here.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "audio/audio_editor_jobs.h"
#include "base/clock.h"
#include "shell/app_state.h"
#include "shell/region_probe.h"
#include "shell/store_services.h"
#include "shell/window_material.h"
#include "transcription/transcription_service.h"

namespace kavro::shell {

struct Services {
  // `clock` outlives the services.
  explicit Services(const Clock& clock)
      : clock(clock),
        states(clock),
        audio_editor(clock),
        transcription(clock, remove_recorded_session_stand_in(), net_region_text()) {}
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  const Clock& clock;
  AppStates states;                        // every subsystem's shared state
  StoreServices store;                     // secret store and media endpoint (setup hook)
  audio_editor::AudioEditor audio_editor;  // one editing job at a time
  WindowEffectsCell window_effects;        // the main window's material, set once
  // Transcription jobs on their own threads; shut down as the program ends.
  transcription::TranscriptionService transcription;

 private:
  // Deleting a transcription record of a saved live session deletes the
  // session's folder through the live sessions' own removal; until that is
  // plugged in here, an id that could not name a session folder is refused
  // (the record stays) and a valid one leaves the folder in place.
  static transcription::RemoveSessionFn remove_recorded_session_stand_in() {
    return [](std::string_view id) -> Status {
      const bool valid = !id.empty() && id.size() <= 128 &&
                         id.find_first_not_of(
                             "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                             "0123456789-._") == std::string_view::npos;
      if (!valid) return InvalidArgument("invalid live translation session id");
      return Status::Ok();
    };
  }
  // The probed network region, "cn" or "global".
  static std::function<std::string()> net_region_text() {
    return [] { return std::string(detect_net_region()); };
  }
};

}  // namespace kavro::shell
