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

#include "agents/calendar/eds_presence.h"
#include "agents/calendar/gio_eds_bus_probe.h"
#include "audio/audio_editor_jobs.h"
#include "base/clock.h"
#include "base/region_probe.h"
#include "base/uncancellable_calls.h"
#include "feishu/api.h"
#include "feishu/session.h"
#include "framework/font_coverage.h"
#include "live/recorded_session_removal.h"
#include "live/recording_island.h"
#include "live/session_recovery.h"
#include "notes/voice_capture.h"
#include "shell/app_state.h"
#include "shell/close_order.h"
#include "shell/store_services.h"
#include "shell/window_material.h"
#include "transcription/transcription_service.h"

namespace kavro::shell {

struct Services {
  // `clock` and `fonts` outlive the services.
  Services(const Clock& clock, const framework::FontCoverage& fonts)
      : clock(clock),
        fonts(fonts),
        states(clock),
        feishu{states.feishu(), [this] { return store.secret_store(); }, clock,
               feishu::feishu_base_url()},
        audio_editor(clock),
        recording_island(live::real_island_services(
            clock,
            [](framework::App& app, framework::Window& island) {
              return apply_island_effects(app, island, live::kIslandCornerRadius);
            })),
        transcription(clock, removes_saved_sessions(states), net_region_text()),
        calendar_presence(std::make_unique<agents::calendar::GioEdsBusProbe>(), clock) {
    feishu.accounts_url = feishu::feishu_accounts_url();
    feishu.lark_accounts_url = feishu::lark_accounts_url();
  }
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  const Clock& clock;
  const framework::FontCoverage& fonts;    // which signs an installed font draws (the tray's)
  AppStates states;                        // every subsystem's shared state
  StoreServices store;                     // secret store and media endpoint (setup hook)
  feishu::FeishuEnv feishu;                // the bot's handle, secret store, clock, REST base
  audio_editor::AudioEditor audio_editor;  // one editing job at a time
  WindowEffectsCell window_effects;        // the main window's material, set once
  live::RecordingIsland recording_island;  // the island window and its animations
  notes::VoiceCaptureSlot voice_notes;     // the one voice clip being recorded
  // Transcription jobs on their own threads; shut down as the program ends.
  transcription::TranscriptionService transcription;
  // Whether the desktop's calendar service is on the session bus, for every
  // calendar store: a silent bus is remembered; closed with the program.
  agents::calendar::EdsPresence calendar_presence;
  // Calls into libraries that wait on a bus or daemon and cannot be
  // cancelled (the desktop's calendar): a quit does not wait for them.
  UncancellableCalls library_calls;
  // Each subsystem's close, registered as it starts; run in reverse at the end.
  CloseOrder close_order;

 private:
  // Deleting a live record deletes its session folder, but never one in use:
  // a session being saved or re-processed keeps its folder and its record.
  static transcription::RemoveSessionFn removes_saved_sessions(AppStates& states) {
    return [&states](const AppPaths& app, std::string_view session_id) -> Status {
      return live::remove_recorded_session_not_in_use(states.live_translation(), app, session_id);
    };
  }
  // The probed network region, "cn" or "global".
  static std::function<std::string()> net_region_text() {
    return [] { return std::string(detect_net_region()); };
  }
};

}  // namespace kavro::shell
