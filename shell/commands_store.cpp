// shell/commands_store.cpp
#include "shell/commands_store.h"

#include <optional>
#include <string>
#include <vector>

#include "base/json_decode.h"
#include "shell/blocking_body.h"
#include "store/vault_config.h"
#include "store/vault_notes.h"
#include "store/vault_save.h"

namespace kavro::shell {
namespace {

// A note argument: an object {fileId, title, markdown} or the array of those
// three; anything else, a missing member or a member that is not a string
// refuses the call before anything is written.
Result<vault::VaultNote> note_argument(const CommandCall& call, std::string_view key,
                                       const Json& value) {
  // The shape is checked first so a string or number is refused with this wording, e.g. "invalid
  // type: string \"n1\", expected struct VaultNote", before the decoder sees it.
  if (!value.is_object() && !value.is_array()) {
    return invalid_args(call.spec.name, key, json_type_error(value, "struct VaultNote").message());
  }
  Result<vault::VaultNote> note = vault::vault_note_from_json(value);
  // The decoder's own errors (a missing field, a member that is not a string, an array of length
  // 2) are wrapped under the same key and command name.
  if (!note.ok()) return invalid_args(call.spec.name, key, note.error());
  return note;
}

Result<std::vector<vault::VaultNote>> notes_argument(const CommandCall& call, std::string_view key,
                                                     const Json& value) {
  // An object here, even a single valid note, is refused as "invalid type: map, expected a
  // sequence".
  if (!value.is_array()) {
    return invalid_args(call.spec.name, key, json_type_error(value, "a sequence").message());
  }
  std::vector<vault::VaultNote> notes;
  notes.reserve(value.size());
  for (const Json& element : value) {
    // The first malformed element ends the whole call with its error under the key "notes", so
    // when any element is bad no note of the batch reaches the vault and no progress event is
    // sent.
    KAVRO_ASSIGN_OR_RETURN(vault::VaultNote note, note_argument(call, key, element));
    notes.push_back(std::move(note));
  }
  return notes;
}

// {"enabled", "path"}: the setting's JSON form in its own member order.
OrderedJson setting_json(const vault::VaultConfig& config) {
  // An ordered object keeps insertion order, so "enabled" always comes before "path" in the
  // answer.
  OrderedJson json = OrderedJson::object();
  json["enabled"] = config.enabled;
  // An absent path answers null, as in the default {"enabled":false,"path":null}.
  json["path"] = config.path ? OrderedJson(*config.path) : OrderedJson(nullptr);
  return json;
}

// An absent text answers null; the tests see this when the vault is off or the note was removed.
OrderedJson text_or_null(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

}  // namespace

// `clock` is captured by reference in both note-writing bodies, which is why it must outlive the
// table.
Status install_store_bodies(CommandTable& table, const Clock& clock) {
  SubsystemBodies bodies = table.bodies_of(Subsystem::kStore);
  KAVRO_RETURN_IF_ERROR(bodies.set_body("vault_config_get", [](CommandCall& call) {
    return Result<OrderedJson>(vault::vault_config_get(call.app.paths()));
  }));
  KAVRO_RETURN_IF_ERROR(
      bodies.set_body("vault_default_path", [](CommandCall& call) -> Result<OrderedJson> {
        // A failure to work out the default path passes through as the command's error.
        KAVRO_ASSIGN_OR_RETURN(std::string path, vault::vault_default_path(call.app.paths()));
        return OrderedJson(path);
      }));
  // Moves the user's content when the folders change: off the event loop.
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "vault_config_save", on_blocking_pool([](CommandCall& call) -> Result<OrderedJson> {
        // The setting is decoded before the live state is consulted, so a malformed setting fails
        // without touching anything.
        KAVRO_ASSIGN_OR_RETURN(vault::VaultConfig config,
                               vault::vault_config_from_json(call.args.value("config")));
        LiveTranslationManager& live = call.states.live_translation();
        // The callback lets vault_config_save ask the live manager itself which sessions are in
        // use, rather than getting a list taken before the call.
        KAVRO_ASSIGN_OR_RETURN(vault::VaultConfig saved,
                               vault::vault_config_save(call.app.paths(), config, [&live] {
                                 return live.sessions_in_use();
                               }));
        // The answer is the setting as saved, not the request, in setting_json's member order.
        return setting_json(saved);
      })));

  KAVRO_RETURN_IF_ERROR(
      bodies.set_body("vault_write_note", [&clock](CommandCall& call) -> Result<OrderedJson> {
        KAVRO_ASSIGN_OR_RETURN(vault::VaultNote note,
                               note_argument(call, "note", call.args.value("note")));
        // Writing fails with the store's error, e.g. "Local vault is disabled" when the vault is
        // off.
        KAVRO_RETURN_IF_ERROR(vault::vault_write_note(call.app.paths(), note, clock));
        return OrderedJson(nullptr);
      }));
  // An asynchronous command: the whole batch runs as one task of the runtime.
  KAVRO_RETURN_IF_ERROR(
      bodies.set_body("vault_write_notes", [&clock](CommandCall& call) -> Result<OrderedJson> {
        KAVRO_ASSIGN_OR_RETURN(std::vector<vault::VaultNote> notes,
                               notes_argument(call, "notes", call.args.value("notes")));
        // Progress events from the batch go through this App's emit; the callback holds it by
        // reference.
        framework::App& app = call.app;
        // The progress payload's members (done, title, total) are already in
        // the order the page reads them.
        KAVRO_ASSIGN_OR_RETURN(vault::VaultBatchSummary summary,
                               vault::vault_write_notes(
                                   app.paths(), notes,
                                   [&app](std::string_view event, const Json& payload) {
                                     app.emit(event, OrderedJson(payload));
                                   },
                                   clock));
        // The summary reads like {"written":3,"failed":0,"errors":[]}.
        return vault::to_json(summary);
      }));
  KAVRO_RETURN_IF_ERROR(
      bodies.set_body("vault_read_note", [](CommandCall& call) -> Result<OrderedJson> {
        KAVRO_ASSIGN_OR_RETURN(
            std::optional<std::string> text,
            vault::vault_read_note(call.app.paths(), call.args.string("fileId")));
        return text_or_null(text);
      }));
  KAVRO_RETURN_IF_ERROR(
      bodies.set_body("vault_remove_note", [](CommandCall& call) -> Result<OrderedJson> {
        KAVRO_RETURN_IF_ERROR(
            vault::vault_remove_note(call.app.paths(), call.args.string("fileId")));
        return OrderedJson(nullptr);
      }));
  return Status::Ok();
}

}  // namespace kavro::shell
