// shell/commands_webdav.cpp
#include "shell/commands_webdav.h"

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json_decode.h"
#include "shell/app_state.h"
#include "shell/blocking_body.h"
#include "store/secrets.h"
#include "store/vault_notes.h"
#include "webdav/client.h"
#include "webdav/config.h"
#include "webdav/notes_push.h"
#include "webdav/sync.h"

namespace kavro::shell {
namespace {

// A config that fails to decode is reported through invalid_args, naming the command, the "config"
// argument and the decoder's message.
Result<webdav::WebdavConfig> config_argument(const CommandCall& call) {
  Result<webdav::WebdavConfig> config = webdav::webdav_config_from_json(call.args.value("config"));
  if (!config.ok()) return invalid_args(call.spec.name, "config", config.error());
  return config;
}

// Notes are decoded in order, and the first bad one fails the whole argument, so no partial list
// reaches the push.
Result<std::vector<vault::VaultNote>> notes_argument(const CommandCall& call) {
  std::vector<vault::VaultNote> notes;
  for (const Json& element : call.args.records("notes")) {
    Result<vault::VaultNote> note = vault::vault_note_from_json(element);
    if (!note.ok()) return invalid_args(call.spec.name, "notes", note.error());
    notes.push_back(std::move(note).value());
  }
  return notes;
}

// The services of one server command, its progress going out as
// "webdav-sync-progress" to every page.
webdav::WebdavServices services_for(framework::App& app, secrets::SecretStore& secrets,
                                    const Clock& clock) {
  // The progress emitter captures `app` by reference, so these services must not outlive the app.
  return webdav::WebdavServices{
      app.paths(), secrets, clock, webdav::default_client_options(),
      [&app](const OrderedJson& payload) { app.emit(webdav::kSyncProgressEvent, payload); }};
}

}  // namespace

// Registers six bodies, each deferred onto the blocking pool, and stops at the first registration
// that fails.
Status install_webdav_bodies(CommandTable& table, Services& services) {
  SubsystemBodies bodies = table.bodies_of(Subsystem::kWebdav);
  // The three settings commands answer later, from the blocking pool: each
  // asks the keyring, and on the event loop a keyring that never answered
  // held every other command, and the quit, for D-Bus's 25 s.
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "webdav_config_get",
      on_blocking_pool([&store = services.store](CommandCall& call) -> Result<OrderedJson> {
        // The secret store is required first; if it is unavailable, its error is the answer and no
        // config is read.
        KAVRO_ASSIGN_OR_RETURN(secrets::SecretStore * secrets, store.require_secret_store());
        // Filled by load_webdav_config and passed to config_answer alongside the config.
        std::optional<store::UnreadableSettings> unreadable;
        KAVRO_ASSIGN_OR_RETURN(webdav::WebdavConfig config,
                               webdav::load_webdav_config(call.app.paths(), *secrets, &unreadable));
        return webdav::config_answer(call.app.paths(), config, *secrets, unreadable);
      })));
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "webdav_config_save",
      on_blocking_pool([&store = services.store](CommandCall& call) -> Result<OrderedJson> {
        // Arguments are decoded before the secret store is required, so a malformed config fails
        // without touching the keyring. The same order holds in the connection test and the note
        // push.
        KAVRO_ASSIGN_OR_RETURN(webdav::WebdavConfig config, config_argument(call));
        KAVRO_ASSIGN_OR_RETURN(secrets::SecretStore * secrets, store.require_secret_store());
        KAVRO_ASSIGN_OR_RETURN(
            webdav::WebdavConfig saved,
            webdav::webdav_config_save(call.app.paths(), *secrets, std::move(config)));
        return webdav::config_answer(call.app.paths(), saved, *secrets);
      })));
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "webdav_set_password",
      on_blocking_pool([&store = services.store](CommandCall& call) -> Result<OrderedJson> {
        KAVRO_ASSIGN_OR_RETURN(secrets::SecretStore * secrets, store.require_secret_store());
        // Answers null once the password is set, or the error otherwise.
        return null_or(webdav::webdav_set_password(*secrets, call.args.string("password")));
      })));
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "webdav_test_connection",
      on_blocking_pool([&store = services.store](CommandCall& call) -> Result<OrderedJson> {
        KAVRO_ASSIGN_OR_RETURN(webdav::WebdavConfig config, config_argument(call));
        KAVRO_ASSIGN_OR_RETURN(secrets::SecretStore * secrets, store.require_secret_store());
        // The "password" argument is optional; the secret store is passed along with it. Success
        // answers true.
        KAVRO_RETURN_IF_ERROR(
            webdav::webdav_test_connection(config, call.args.optional_string("password"), *secrets,
                                           webdav::default_client_options()));
        return OrderedJson(true);
      })));
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "webdav_sync_now", on_blocking_pool([&store = services.store, &clock = services.clock](
                                              CommandCall& call) -> Result<OrderedJson> {
        KAVRO_ASSIGN_OR_RETURN(secrets::SecretStore * secrets, store.require_secret_store());
        AppState& state = call.states.app_state();
        // The flag wraps AppState's try-begin and end pair, so webdav_sync_now can claim and
        // release the WebDAV busy state.
        const webdav::BusyFlag busy{[&state] { return state.try_begin_webdav_sync(); },
                                    [&state] { state.end_webdav_sync(); }};
        KAVRO_ASSIGN_OR_RETURN(webdav::SyncSummary summary,
                               webdav::webdav_sync_now(services_for(call.app, *secrets, clock),
                                                       busy, call.args.value("settingsBundle")));
        return webdav::to_json(summary);
      })));
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "webdav_put_notes", on_blocking_pool([&store = services.store, &clock = services.clock](
                                               CommandCall& call) -> Result<OrderedJson> {
        KAVRO_ASSIGN_OR_RETURN(std::vector<vault::VaultNote> notes, notes_argument(call));
        KAVRO_ASSIGN_OR_RETURN(secrets::SecretStore * secrets, store.require_secret_store());
        KAVRO_ASSIGN_OR_RETURN(
            webdav::WebdavBatchSummary summary,
            webdav::put_notes_impl(services_for(call.app, *secrets, clock), notes));
        return webdav::to_json(summary);
      })));
  return Status::Ok();
}

}  // namespace kavro::shell
