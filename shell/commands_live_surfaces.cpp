// shell/commands_live_surfaces.cpp
#include "shell/commands_live_surfaces.h"

#include <unistd.h>

#include <memory>

#include "live/audio_process_sampler_pulse.h"
#include "live/meeting_detector.h"
#include "live/recording_island.h"

namespace kavro::shell {
namespace {

// The detector and the sampler it uses, kept as one of the App's states;
// the detector (and its thread) ends before the sampler.
struct MeetingDetectorThread {
  // Members are initialised in declaration order, so `sampler` is set before the detector's
  // services are built from it. `this->` is needed because the moved-from parameter shadows the
  // member. Members are destroyed in reverse order, which ends the detector before the sampler it
  // borrows.
  MeetingDetectorThread(
      std::unique_ptr<live::AudioProcessSampler> sampler,
      const std::function<live::MeetingDetectorServices(live::AudioProcessSampler&)>& services)
      : sampler(std::move(sampler)), detector(services(*this->sampler)) {}
  std::unique_ptr<live::AudioProcessSampler> sampler;
  live::MeetingDetector detector;
};

}  // namespace

// The bodies capture raw pointers into `program` (the island, the live translation slot and the
// detector handle), so `program` must outlive the table.
Status install_live_surface_bodies(CommandTable& table, Services& program) {
  SubsystemBodies bodies = table.bodies_of(Subsystem::kLive);
  live::RecordingIsland* island = &program.recording_island;
  LiveTranslationManager* manager = &program.states.live_translation();
  MeetingDetectorHandle* detector = &program.states.meeting_detector();
  KAVRO_RETURN_IF_ERROR(bodies.set_body("live_translation_expand_island",
                                        [island](CommandCall& call) -> Result<OrderedJson> {
                                          // The required boolean "expand" is passed straight to
                                          // the island; the reply is always null.
                                          island->expand(call.app, call.args.boolean("expand"));
                                          return OrderedJson(nullptr);
                                        }));
  KAVRO_RETURN_IF_ERROR(bodies.set_body("live_translation_hide_island",
                                        [island](CommandCall& call) -> Result<OrderedJson> {
                                          island->set_visible(call.app, false);
                                          return OrderedJson(nullptr);
                                        }));
  KAVRO_RETURN_IF_ERROR(bodies.set_body(
      "live_translation_hide_main", [island, manager](CommandCall& call) -> Result<OrderedJson> {
        // The island receives whether a live session is active at the moment the main window is
        // hidden.
        island->hide_main(call.app, manager->has_active_session());
        return OrderedJson(nullptr);
      }));
  KAVRO_RETURN_IF_ERROR(bodies.set_body(
      "live_translation_show_subtitles", [](CommandCall& call) -> Result<OrderedJson> {
        KAVRO_RETURN_IF_ERROR(
            live::live_translation_show_subtitles(call.app, call.args.boolean("show")));
        return OrderedJson(nullptr);
      }));
  KAVRO_RETURN_IF_ERROR(bodies.set_body("meeting_detector_get_state",
                                        [detector](CommandCall&) -> Result<OrderedJson> {
                                          // The state is read from the program's detector handle,
                                          // not from the running thread object.
                                          return live::meeting_detector_get_state(*detector);
                                        }));
  KAVRO_RETURN_IF_ERROR(bodies.set_body(
      "meeting_detector_set_config", [detector](CommandCall& call) -> Result<OrderedJson> {
        Result<live::DetectorConfig> config =
            live::decode_detector_config(call.args.value("config"));
        // A config that fails to decode is reported by invalid_args under the argument name
        // "config"; otherwise it is moved into the setter.
        if (!config.ok()) return invalid_args(call.spec.name, "config", config.error());
        return live::meeting_detector_set_config(*detector, std::move(config).value());
      }));
  return Status::Ok();
}

// Starting the detector twice is a no-op. The detector is built with the PulseAudio sampler and
// then handed to the App to own.
void spawn_meeting_detector(framework::App& app, Services& program) {
  // A two-second deadline, passed to the sampler along with std::nullopt for the server.
  static constexpr std::chrono::seconds kSampleDeadline{2};
  // An existing MeetingDetectorThread state means the detector was already started, so a second
  // call returns here.
  if (app.state<MeetingDetectorThread>() != nullptr) return;  // already running
  LiveTranslationManager* manager = &program.states.live_translation();
  framework::App* raw = &app;
  auto thread = std::make_shared<MeetingDetectorThread>(
      std::make_unique<live::PulseAudioProcessSampler>(std::nullopt, kSampleDeadline),
      [&](live::AudioProcessSampler& sampler) {
        // The `[&]` lambda runs only inside the constructor above, so its reference captures are
        // in scope. The callbacks it builds capture only the `manager` and `raw` pointers, by
        // value.
        return live::MeetingDetectorServices{
            .handle = program.states.meeting_detector(),
            .sampler = sampler,
            .clock = program.clock,
            .has_active_session = [manager] { return manager->has_active_session(); },
            .emit =
                [raw](const OrderedJson& event) { raw->emit(live::kMeetingDetectorEvent, event); },
            .own_pid = ::getpid(),
        };
      });
  // If the App does not take the state, the function returns without spawning, and the thread
  // object is released when `thread` goes out of scope.
  if (!app.manage<MeetingDetectorThread>(thread)) return;
  // The detector thread starts only after the App owns it, so its lifetime is tied to the App's
  // state objects.
  thread->detector.spawn();
}

}  // namespace kavro::shell
