// shell/commands_live.cpp
#include "shell/commands_live.h"

#include <utility>

#include "live/permissions_panes.h"
#include "live/session_lifecycle.h"
#include "live/session_start.h"
#include "shell/commands_live_records.h"
#include "shell/main_window.h"
#include "shell/tray.h"

namespace kavro::shell {

namespace {

// Returns a callable that asks the audio server for microphone access when called. With a null
// probe it returns 0 without asking. The probe is captured as a raw pointer, so it must outlive
// the callable.
std::function<int()> microphone_request(live::mic_permission::AudioServerProbe* probe) {
  return [probe] { return probe ? live::mic_permission::request_access(*probe) : 0; };
}

}  // namespace

// Builds the one LiveServices object the live bodies share. Its callbacks hold raw pointers to the
// app, the settings opener and the program's recording island, so those must outlive the returned
// object. The save callback comes from live_persist_session.
std::shared_ptr<live::LiveServices> make_live_services(framework::App& app, Services& program,
                                                       const DispatcherServices& wiring) {
  // Pointers are captured instead of `wiring`, so the callbacks depend only on the opener and the
  // App, not on the DispatcherServices reference staying in scope.
  framework::SettingsOpener* opener = &wiring.opener;
  framework::App* raw = &app;
  return std::make_shared<live::LiveServices>(live::LiveServices{
      .app = app,
      .manager = program.states.live_translation(),
      .clock = program.clock,
      .timers = app.async_runtime(),
      .blocking = app.blocking_pool(),
      .permissions = wiring.permissions,
      .permission_limit = wiring.permission_limit,
      .request_microphone_access = microphone_request(wiring.audio_server),
      .open_settings = [opener](std::string_view kind) { return opener->open_settings(kind); },
      .main_window_visible = [raw] { return live::RecordingIsland::main_window_visible(*raw); },
      .set_recording_island_visible = [raw, island = &program.recording_island](
                                          bool visible) { island->set_visible(*raw, visible); },
      .ensure_recording_island_window =
          [raw, island = &program.recording_island] { island->ensure_window(*raw); },
      .persist_session = live_persist_session(app, program),
  });
}

// Each body captures a copy of the shared pointer through `services`, so the LiveServices stays
// alive while any registered body does. The record bodies receive the same pointer at the end.
Status install_live_bodies(CommandTable& table, Services& program, const DispatcherServices& wiring,
                           std::shared_ptr<live::LiveServices> live) {
  SubsystemBodies bodies = table.bodies_of(Subsystem::kLive);
  // Capturing `live` by value gives every body that copies this lambda its own reference count on
  // the shared LiveServices.
  auto services = [live](CommandCall&) -> live::LiveServices& { return *live; };
  KAVRO_RETURN_IF_ERROR(bodies.set_body(
      "live_translation_start", [services](CommandCall& call) -> Result<OrderedJson> {
        // A request that fails to decode is returned as the error before any session is started.
        KAVRO_ASSIGN_OR_RETURN(live::StartRequest request,
                               live::decode_start_request(call.args.value("request")));
        return live::live_translation_start(services(call), request);
      }));
  KAVRO_RETURN_IF_ERROR(bodies.set_body(
      "live_translation_state", [&states = program.states](CommandCall&) -> Result<OrderedJson> {
        return live::live_translation_state(states.live_translation());
      }));
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "live_translation_pause", [services](CommandCall call, framework::ReplyFn reply) {
        live::live_translation_pause(services(call), std::move(reply));
      }));
  KAVRO_RETURN_IF_ERROR(bodies.set_body(
      "live_translation_resume", [services](CommandCall& call) -> Result<OrderedJson> {
        KAVRO_ASSIGN_OR_RETURN(live::ResumeRequest request,
                               live::decode_resume_request(call.args.value("request")));
        return live::live_translation_resume(services(call), request);
      }));
  KAVRO_RETURN_IF_ERROR(bodies.set_body(
      "live_translation_set_mode", [services](CommandCall& call) -> Result<OrderedJson> {
        KAVRO_ASSIGN_OR_RETURN(live::SetModeRequest request,
                               live::decode_set_mode_request(call.args.value("request")));
        return live::live_translation_set_mode(services(call), request);
      }));
  KAVRO_RETURN_IF_ERROR(bodies.set_body("live_translation_stop",
                                        [services](CommandCall& call) -> Result<OrderedJson> {
                                          return live::live_translation_stop(services(call));
                                        }));
  // The request may wait on the capture program: it answers from the
  // blocking pool instead of holding the main loop.
  live::PermissionService* permissions = &wiring.permissions;
  std::function<int()> ask_microphone = microphone_request(wiring.audio_server);
  framework::SettingsOpener* opener = &wiring.opener;
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "live_translation_request_permission",
      [permissions, ask_microphone, opener](CommandCall call, framework::ReplyFn reply) {
        // The kind is copied into an owned string before posting, because the pool task does not
        // capture `call`.
        std::string kind = call.args.string("kind");
        // The body returns as soon as the task is queued, and the reply is sent from the pool
        // thread. The task captures the pointers, the callable, the kind and the reply by value.
        call.app.blocking_pool().post([permissions, ask_microphone, opener, kind, reply] {
          Result<live::PermissionStatus> status = live::live_translation_request_permission(
              *permissions, ask_microphone,
              [opener](std::string_view pane) { return opener->open_settings(pane); }, kind);
          // A failure is replied as its status; otherwise the permission status is replied as
          // JSON.
          if (!status.ok()) return reply(status.status());
          reply(status->to_json());
        });
      }));
  KAVRO_RETURN_IF_ERROR(bodies.set_body(
      "live_translation_audio_devices",
      [](CommandCall&) -> Result<OrderedJson> { return live::live_translation_audio_devices(); }));
  KAVRO_RETURN_IF_ERROR(bodies.set_body(
      "live_translation_update_tray",
      [&fonts = program.fonts](CommandCall& call) -> Result<OrderedJson> {
        // A payload that fails to decode is reported under the argument name "payload" by
        // invalid_args, before the tray is touched.
        Result<live::TrayUpdatePayload> payload =
            live::decode_tray_update_payload(call.args.value("payload"));
        if (!payload.ok()) {
          return invalid_args(call.spec.name, "payload", payload.error());
        }
        // The tray update uses the call's application state together with the program's fonts,
        // which this lambda captures by reference.
        KAVRO_RETURN_IF_ERROR(live_translation::live_translation_update_tray(
            call.app, call.states.app_state(), fonts, *payload));
        return OrderedJson(nullptr);
      }));
  // The saved-record bodies are installed last and share the same LiveServices; the pointer is
  // moved because it is no longer needed here.
  return install_live_record_bodies(table, program, std::move(live));
}

}  // namespace kavro::shell
