// shell/commands_live_records.cpp
#include "shell/commands_live_records.h"

#include <memory>

#include "live/saved_record_commands.h"
#include "live/session_recovery.h"
#include "live/session_reprocess.h"
#include "live/session_save.h"
#include "shell/commands_live.h"

namespace kavro::shell {

// Returns the save callback that make_live_services stores as persist_session. It captures raw
// pointers to the app and the program, so both must outlive it. A fresh SaveServices is built on
// every call.
std::function<Result<OrderedJson>(const live::LiveSession&)> live_persist_session(
    framework::App& app, Services& program) {
  framework::App* raw = &app;
  Services* services = &program;
  return [raw, services](const live::LiveSession& session) -> Result<OrderedJson> {
    const live::SaveServices save{
        .paths = raw->paths(),
        .clock = services->clock,
        .media_url = [services](std::string_view record_id) -> std::optional<std::string> {
          // A failure of loopback_media_url becomes std::nullopt, so the session is still saved,
          // just without a playback URL.
          Result<std::string> url = services->store.loopback_media_url(record_id);
          if (!url.ok()) return std::nullopt;
          return *url;
        }};
    // A failure to persist is returned as the error; on success the reply is the completed session
    // as JSON.
    KAVRO_ASSIGN_OR_RETURN(live::CompletedSession done, live::persist_session(save, session));
    return done.to_json();
  };
}

// Registers the saved-record commands on the live subsystem. Deferred bodies reach the shared
// LiveServices through `services`, and the others use the paths, the clock or the program's live
// translation slot directly. The first failed registration is returned.
Status install_live_record_bodies(CommandTable& table, Services& program,
                                  std::shared_ptr<live::LiveServices> live) {
  SubsystemBodies bodies = table.bodies_of(Subsystem::kLive);
  auto services = [live](CommandCall&) -> live::LiveServices& { return *live; };
  const Clock* clock = &program.clock;
  // Turns a Status-only result into a reply: a failing status passes through as the error, and
  // success becomes null.
  auto null_or = [](Status s) -> Result<OrderedJson> {
    if (!s.ok()) return s;
    return OrderedJson(nullptr);
  };
  KAVRO_RETURN_IF_ERROR(
      bodies.set_body("live_translation_finalize_local", [clock, null_or](CommandCall& call) {
        // Marks a session finished using the program's clock. "synced" is a required boolean
        // argument.
        return null_or(live::live_translation_finalize_local(
            call.app.paths(), *clock, call.args.string("sessionId"), call.args.boolean("synced")));
      }));
  KAVRO_RETURN_IF_ERROR(
      bodies.set_body("live_translation_set_cloud_file_id", [null_or](CommandCall& call) {
        return null_or(live::live_translation_set_cloud_file_id(
            call.app.paths(), call.args.string("sessionId"), call.args.string("cloudFileId")));
      }));
  KAVRO_RETURN_IF_ERROR(bodies.set_body("live_translation_recoveries",
                                        [&program](CommandCall& call) -> Result<OrderedJson> {
                                          // Lists recoveries from both the live translation slot
                                          // and the app's folders.
                                          return live::live_translation_recoveries(
                                              program.states.live_translation(), call.app.paths());
                                        }));
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "live_translation_recover", [services](CommandCall call, framework::ReplyFn reply) {
        // The reply is handed to live_translation_recover, which sends it once the recovery is
        // done.
        live::live_translation_recover(services(call), call.args.string("sessionId"),
                                       std::move(reply));
      }));
  KAVRO_RETURN_IF_ERROR(
      bodies.set_body("live_translation_discard_recovery", [&program, null_or](CommandCall& call) {
        // Discarding a recovery and discarding a session both go through the live translation
        // slot, and each answers null on success.
        return null_or(live::live_translation_discard_recovery(
            program.states.live_translation(), call.app.paths(), call.args.string("sessionId")));
      }));
  KAVRO_RETURN_IF_ERROR(
      bodies.set_body("live_translation_discard", [&program, null_or](CommandCall& call) {
        return null_or(live::live_translation_discard(
            program.states.live_translation(), call.app.paths(), call.args.string("sessionId")));
      }));
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "live_translation_reprocess", [services](CommandCall call, framework::ReplyFn reply) {
        // Reprocessing runs through the shared LiveServices and replies later, through the reply
        // callback it receives.
        live::live_translation_reprocess(services(call), call.args.string("sessionId"),
                                         std::move(reply));
      }));
  return Status::Ok();
}

}  // namespace kavro::shell
