// shell/commands_card.cpp
#include "shell/commands_card.h"

#include <string>

#include "card/card_commands.h"
#include "card/recording_card_manager.h"
#include "card/transcribe_source.h"
#include "shell/blocking_body.h"

namespace kavro::shell {
namespace {

using ManagerWork = std::function<Result<OrderedJson>(card::RecordingCardManager&, CommandCall&)>;

// A body that needs the manager, on the blocking pool.
DeferredBodyFn with_manager(ManagerWork work) {
  return on_blocking_pool([work = std::move(work)](CommandCall& call) -> Result<OrderedJson> {
    if (!call.recording_card) return Error("the recording card manager is not registered");
    return work(*call.recording_card, call);
  });
}

// A body that sends one command to the card and answers when the card does
// (or the command's limit passes): no thread waits for the card meanwhile.
using CardWork = std::function<void(card::RecordingCardManager&, const CommandCall&,
                                    card::CardCommandDone done)>;
DeferredBodyFn to_card(CardWork work) {
  return [work = std::move(work)](CommandCall call, framework::ReplyFn reply) {
    if (!call.recording_card) return reply(Error("the recording card manager is not registered"));
    work(*call.recording_card, call, std::move(reply));
  };
}

}  // namespace

Status install_card_bodies(CommandTable& table) {
  SubsystemBodies bodies = table.bodies_of(Subsystem::kCard);
  using Manager = card::RecordingCardManager;
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "recording_card_state", with_manager([](Manager& m, CommandCall&) -> Result<OrderedJson> {
        m.load_settings();
        return m.snapshot();
      })));
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "recording_card_scan_start",
      with_manager([](Manager& m, CommandCall&) { return null_or(m.scan_start()); })));
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body("recording_card_scan_stop",
                                                 with_manager([](Manager& m, CommandCall&) {
                                                   m.scan_stop();
                                                   return null_or(Status::Ok());
                                                 })));
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "recording_card_connect",
      with_manager([](Manager& m, CommandCall& call) -> Result<OrderedJson> {
        Result<card::DiscoveredDevice> device =
            card::decode_discovered_device(Json(call.args.value("device")));
        if (!device.ok()) return invalid_args(call.spec.name, "device", device.error());
        return m.connect(*device);
      })));
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body("recording_card_disconnect",
                                                 with_manager([](Manager& m, CommandCall&) {
                                                   m.disconnect();
                                                   return null_or(Status::Ok());
                                                 })));
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body("recording_card_set_live_feed",
                                                 with_manager([](Manager& m, CommandCall& call) {
                                                   m.set_live_feed(call.args.boolean("enabled"));
                                                   return null_or(Status::Ok());
                                                 })));
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "recording_card_set_manufacturer_code", with_manager([](Manager& m, CommandCall& call) {
        m.set_manufacturer_code(call.args.string("code"));
        return null_or(Status::Ok());
      })));
  using Done = card::CardCommandDone;
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "recording_card_query", to_card([](Manager& m, const CommandCall& call, Done done) {
        card::query_card(m, call.args.string("kind"), std::move(done));
      })));
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "recording_card_record", to_card([](Manager& m, const CommandCall& call, Done done) {
        card::record_card(m, call.args.string("action"), call.args.optional_string("mode"),
                          std::move(done));
      })));
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "recording_card_list_files", to_card([](Manager& m, const CommandCall&, Done done) {
        card::list_card_files(m, std::move(done));
      })));
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "recording_card_download", to_card([](Manager& m, const CommandCall& call, Done done) {
        card::download_card_file(m, call.args.integer("sn"), call.args.string("name"),
                                 call.args.integer("size"), call.args.integer("frameBytes"),
                                 call.args.boolean("autoDelete"), std::move(done));
      })));
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "recording_card_cancel_download", to_card([](Manager& m, const CommandCall&, Done done) {
        card::cancel_card_download(m, std::move(done));
      })));
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "recording_card_delete_file", to_card([](Manager& m, const CommandCall& call, Done done) {
        card::delete_card_file(m, call.args.integer("sn"), call.args.string("name"),
                               std::move(done));
      })));
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "recording_card_transcribe_source",
      on_blocking_pool([](CommandCall& call) -> Result<OrderedJson> {
        KAVRO_ASSIGN_OR_RETURN(
            std::string path,
            card::transcribe_source(call.app.paths(), call.args.string("name"),
                                    call.args.integer("sn"), call.args.integer("frameBytes")));
        return OrderedJson(std::move(path));
      })));
  return Status::Ok();
}

}  // namespace kavro::shell
