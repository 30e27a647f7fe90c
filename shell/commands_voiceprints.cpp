// shell/commands_voiceprints.cpp
#include "shell/commands_voiceprints.h"

#include "shell/blocking_body.h"
#include "transcription/voiceprints.h"

namespace kavro::shell {

namespace tr = transcription;

// Registers the five bodies in turn and stops at the first failure. Only creation is deferred to
// the blocking pool; the other four are plain bodies.
Status install_voiceprint_bodies(CommandTable& table, Services& services) {
  SubsystemBodies bodies = table.bodies_of(Subsystem::kTranscription);
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "local_transcription_create_voiceprint",
      on_blocking_pool([&services](CommandCall& c) -> Result<OrderedJson> {
        // The context's registry stops the script when the program ends.
        const tr::JobContext ctx = services.transcription.context(c.app.paths(), nullptr);
        // The whole "input" argument is handed to create_voiceprint as is, and the created record
        // is the answer.
        KAVRO_ASSIGN_OR_RETURN(Json created, tr::create_voiceprint(ctx, c.args.value("input")));
        return OrderedJson(created);
      })));
  KAVRO_RETURN_IF_ERROR(bodies.set_body(
      "local_transcription_update_voiceprint", [&services](CommandCall& c) -> Result<OrderedJson> {
        // The update reads the program's clock, and the answer is the record as stored, not the
        // argument.
        KAVRO_ASSIGN_OR_RETURN(Json stored, tr::update_voiceprint(c.app.paths(), services.clock,
                                                                  c.args.value("voiceprint")));
        return OrderedJson(stored);
      }));
  KAVRO_RETURN_IF_ERROR(bodies.set_body(
      "local_transcription_list_voiceprints", [](CommandCall& c) -> Result<OrderedJson> {
        KAVRO_ASSIGN_OR_RETURN(std::vector<Json> records, tr::list_voiceprints(c.app.paths()));
        // Each record is converted into one answer array, so an empty store answers [].
        OrderedJson out = OrderedJson::array();
        for (const Json& r : records) out.push_back(OrderedJson(r));
        return out;
      }));
  KAVRO_RETURN_IF_ERROR(bodies.set_body(
      "local_transcription_delete_voiceprint", [](CommandCall& c) -> Result<OrderedJson> {
        // A delete that succeeds answers null.
        KAVRO_RETURN_IF_ERROR(tr::delete_voiceprint(c.app.paths(), c.args.string("id")));
        return OrderedJson(nullptr);
      }));
  KAVRO_RETURN_IF_ERROR(
      bodies.set_body("local_voiceprint_backend_status", [](CommandCall& c) -> Result<OrderedJson> {
        KAVRO_ASSIGN_OR_RETURN(Json status, tr::voiceprint_backend_status(c.app.paths()));
        return OrderedJson(status);
      }));
  return Status::Ok();
}

}  // namespace kavro::shell
