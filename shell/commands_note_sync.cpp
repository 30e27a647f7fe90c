// shell/commands_note_sync.cpp
#include "shell/commands_note_sync.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "notes/cloud/cloud_state.h"
#include "notes/cloud/local_changes.h"
#include "notes/cloud/oss_upload.h"
#include "notes/cloud/sync_pass.h"
#include "shell/blocking_body.h"

namespace kavro::shell {

// The CA file is read once, here; an empty value counts as unset. Both HTTP option sets are built
// before any body and copied into the bodies that use them. `clock` is captured by reference, so
// `services` must outlive the table.
Status install_note_sync_bodies(CommandTable& table, Services& services) {
  SubsystemBodies bodies = table.bodies_of(Subsystem::kNotes);
  const Clock& clock = services.clock;
  std::optional<std::string> ca_file;
  if (const char* value = std::getenv("KAVRO_CA_FILE"); value != nullptr && *value != '\0') {
    ca_file = value;
  }
  const HttpClientOptions service_options = notes::cloud::note_service_http_options(ca_file);
  const HttpClientOptions oss_options = notes::cloud::oss_http_options(ca_file);

  KAVRO_RETURN_IF_ERROR(
      bodies.set_body("inspiration_cloud_bind", [&clock](CommandCall& c) -> Result<OrderedJson> {
        KAVRO_ASSIGN_OR_RETURN(Json view, notes::cloud::inspiration_cloud_bind(
                                              c.app.paths(), clock, c.args.string("userId"),
                                              c.args.string("apiBase")));
        return OrderedJson(view);
      }));
  KAVRO_RETURN_IF_ERROR(
      bodies.set_body("inspiration_cloud_unbind", [](CommandCall& c) -> Result<OrderedJson> {
        KAVRO_RETURN_IF_ERROR(notes::cloud::inspiration_cloud_unbind(c.app.paths()));
        // Unbind has no result, so the page receives null.
        return OrderedJson(nullptr);
      }));
  KAVRO_RETURN_IF_ERROR(
      bodies.set_body("inspiration_cloud_status", [&clock](CommandCall& c) -> Result<OrderedJson> {
        KAVRO_ASSIGN_OR_RETURN(Json view,
                               notes::cloud::status_with_changes_finished(c.app.paths(), clock));
        return OrderedJson(view);
      }));
  // The pass does network work, so it runs on the blocking pool with the note-service options.
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "inspiration_cloud_sync",
      on_blocking_pool([&clock, service_options](CommandCall& c) -> Result<OrderedJson> {
        KAVRO_ASSIGN_OR_RETURN(
            Json summary,
            notes::cloud::sync_once(c.app.paths(), clock, c.args.string("token"), service_options));
        // The summary's keys in the order they are documented.
        OrderedJson out;
        // Only these nine keys are copied, in this order. A key missing from the summary is left
        // out rather than written as null, and keys outside the list are dropped.
        for (const char* key : {"skipped", "submitted", "appliedChanges", "deletedChanges",
                                "conflicts", "pendingOps", "paused", "error", "cursor"}) {
          if (summary.contains(key)) out[key] = summary[key];
        }
        return out;
      })));
  KAVRO_RETURN_IF_ERROR(
      bodies.set_body("sync_upload_audio_size", [](CommandCall& c) -> Result<OrderedJson> {
        // Answers the recording's byte count as a plain number.
        KAVRO_ASSIGN_OR_RETURN(uint64_t size, notes::cloud::sync_upload_audio_size(
                                                  c.app.paths(), c.args.string("recordId")));
        return OrderedJson(size);
      }));
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "sync_upload_put_signed_file",
      on_blocking_pool([&clock, oss_options](CommandCall& c) -> Result<OrderedJson> {
        // The signed put is decoded before any upload, so a malformed `put` is refused without
        // network traffic.
        KAVRO_ASSIGN_OR_RETURN(notes::cloud::SignedOssPut put,
                               notes::cloud::decode_signed_oss_put(c.args.value("put")));
        KAVRO_ASSIGN_OR_RETURN(Json done, notes::cloud::sync_upload_put_signed_file(
                                              c.app.paths(), clock, put, oss_options));
        return OrderedJson(done);
      })));
  return Status::Ok();
}

}  // namespace kavro::shell
