// shell/commands_feishu.cpp
#include "shell/commands_feishu.h"

#include "feishu/bot_control.h"
#include "feishu/bot_lifecycle.h"
#include "feishu/messaging.h"
#include "feishu/registration.h"
#include "shell/blocking_body.h"

namespace kavro::shell {
namespace {

// Folds a Status-only outcome into the reply shape every body must return. A failing status passes
// through unchanged as the error, and success becomes a JSON null, so commands with nothing to
// report still answer with a value.
Result<OrderedJson> null_on_success(Status status) {
  if (!status.ok()) return status;
  return OrderedJson(nullptr);
}

}  // namespace

// Registers each Feishu command in turn. The first registration that fails ends installation and
// returns that error, and the commands registered before it stay in place. Every body captures
// `env` by reference, so the Services behind it must stay alive as long as the table can run a
// body.
Status install_feishu_bodies(CommandTable& table, Services& services) {
  SubsystemBodies bodies = table.bodies_of(Subsystem::kFeishu);
  feishu::FeishuEnv& env = services.feishu;
  // Registers a body that runs on the calling thread and hands its result straight back as the
  // reply.
  auto sync = [&bodies](std::string_view name, BodyFn body) {
    return bodies.set_body(name, std::move(body));
  };
  // Wraps the work with on_blocking_pool and registers it as a deferred body, so the caller's
  // thread returns at once and the reply comes later from the pool.
  auto blocking = [&bodies](std::string_view name, BlockingWork work) {
    return bodies.set_deferred_body(name, on_blocking_pool(std::move(work)));
  };

  // Status and lifecycle.
  KAVRO_RETURN_IF_ERROR(sync("feishu_state", [&env](CommandCall&) -> Result<OrderedJson> {
    // Only reads the bot handle's state and never touches the keyring, so it can answer
    // synchronously.
    return feishu::feishu_state(env.handle).to_json();
  }));
  KAVRO_RETURN_IF_ERROR(sync("bot_stop", [&env](CommandCall& call) {
    // The channel argument is required and the reason is optional; the facade's result, error or
    // value, is passed through as the reply.
    Result<OrderedJson> status = feishu::bot_stop(call.app, env.handle, call.args.string("channel"),
                                                  call.args.optional_string("reason"));
    return status;
  }));
  KAVRO_RETURN_IF_ERROR(sync("feishu_bot_stop", [&env](CommandCall& call) -> Result<OrderedJson> {
    // Stops with no reason. The reply is a fresh snapshot of the handle's status taken after the
    // stop, not anything stop_bot returns.
    feishu::stop_bot(call.app, env, std::nullopt);
    return env.handle.status_snapshot().to_json();
  }));
  // The start, settings and channel commands below (all but bot_state) read
  // or write the app secret in the keyring: they answer later, from the
  // blocking pool, since on the event loop a keyring that never answered held
  // every other command, and the quit, for D-Bus's 25 s. The bot's start and
  // stop they ask for are safe from any thread.
  KAVRO_RETURN_IF_ERROR(
      blocking("feishu_bot_start", [&env](CommandCall& call) -> Result<OrderedJson> {
        KAVRO_ASSIGN_OR_RETURN(feishu::FeishuStatus status,
                               feishu::feishu_bot_start(call.app, env));
        return status.to_json();
      }));

  // Settings.
  KAVRO_RETURN_IF_ERROR(
      blocking("feishu_config_get", [&env](CommandCall& call) -> Result<OrderedJson> {
        // If the secret store cannot be reached, that error is returned before any config is
        // loaded.
        KAVRO_ASSIGN_OR_RETURN(secrets::SecretStore * store, env.secret_store());
        KAVRO_ASSIGN_OR_RETURN(feishu::FeishuConfig config,
                               feishu::load_config(call.app.paths(), *store));
        return feishu::feishu_config_to_json(config);
      }));
  KAVRO_RETURN_IF_ERROR(
      blocking("feishu_config_save", [&env](CommandCall& call) -> Result<OrderedJson> {
        // Decoding happens here rather than inside the save, so a malformed argument is reported
        // by invalid_args under the argument name "config". A failure while saving instead
        // propagates through KAVRO_ASSIGN_OR_RETURN below.
        Result<feishu::FeishuConfig> config =
            feishu::feishu_config_from_json(call.args.value("config"));
        if (!config.ok()) return invalid_args(call.spec.name, "config", config.error());
        // The reply is the config as feishu_config_save returns it, not the decoded request. The
        // secret is optional and is passed through as given.
        KAVRO_ASSIGN_OR_RETURN(feishu::FeishuConfig saved,
                               feishu::feishu_config_save(call.app, env, std::move(*config),
                                                          call.args.optional_string("secret")));
        return feishu::feishu_config_to_json(saved);
      }));
  KAVRO_RETURN_IF_ERROR(
      blocking("feishu_config_reset", [&env](CommandCall& call) -> Result<OrderedJson> {
        // The reply is the config that feishu_config_reset returns after the reset.
        KAVRO_ASSIGN_OR_RETURN(feishu::FeishuConfig config,
                               feishu::feishu_config_reset(call.app, env));
        return feishu::feishu_config_to_json(config);
      }));

  // The channel facade.
  KAVRO_RETURN_IF_ERROR(blocking("bot_config_get", [&env](CommandCall& call) {
    // The channel facade bodies hand back the facade's result unchanged; each needs the "channel"
    // argument.
    return feishu::bot_config_get(call.app, env, call.args.string("channel"));
  }));
  KAVRO_RETURN_IF_ERROR(blocking("bot_config_save", [&env](CommandCall& call) {
    return feishu::bot_config_save(call.app, env, call.args.string("channel"),
                                   call.args.value("config"), call.args.optional_string("secret"));
  }));
  KAVRO_RETURN_IF_ERROR(blocking("bot_reset", [&env](CommandCall& call) {
    return feishu::bot_reset(call.app, env, call.args.string("channel"));
  }));
  KAVRO_RETURN_IF_ERROR(blocking("bot_start", [&env](CommandCall& call) {
    return feishu::bot_start(call.app, env, call.args.string("channel"));
  }));
  KAVRO_RETURN_IF_ERROR(sync("bot_state", [&env](CommandCall& call) {
    // The one facade command that stays synchronous: it takes only the environment and the
    // channel, not the app.
    return feishu::bot_state(env, call.args.string("channel"));
  }));

  // Messaging: each blocks on the REST client.
  KAVRO_RETURN_IF_ERROR(blocking("feishu_send_text", [&env](CommandCall& call) {
    // The explicit Result<OrderedJson> fixes the lambda's deduced return type to the type the
    // other bodies return, whatever feishu_send_text itself returns; the same wrap is used for the
    // other messaging calls below. The chat id is optional.
    return Result<OrderedJson>(feishu::feishu_send_text(call.app, env, call.args.string("text"),
                                                        call.args.optional_string("chatId")));
  }));
  KAVRO_RETURN_IF_ERROR(blocking("feishu_reply_text", [&env](CommandCall& call) {
    return Result<OrderedJson>(feishu::feishu_reply_text(
        call.app, env, call.args.string("messageId"), call.args.string("text")));
  }));
  KAVRO_RETURN_IF_ERROR(blocking("feishu_reply_markdown", [&env](CommandCall& call) {
    return Result<OrderedJson>(feishu::feishu_reply_markdown(
        call.app, env, call.args.string("messageId"), call.args.string("markdown")));
  }));
  KAVRO_RETURN_IF_ERROR(blocking("feishu_update_markdown_card", [&env](CommandCall& call) {
    return Result<OrderedJson>(feishu::feishu_update_markdown_card(
        call.app, env, call.args.string("messageId"), call.args.string("markdown")));
  }));
  KAVRO_RETURN_IF_ERROR(blocking("feishu_stream_start", [&env](CommandCall& call) {
    // The stream begins as a reply to the message named by "replyTo". The later push and finish
    // calls name the stream by "cardId" instead.
    return feishu::feishu_stream_start(call.app, env, call.args.string("replyTo"),
                                       call.args.string("markdown"));
  }));
  KAVRO_RETURN_IF_ERROR(blocking("feishu_stream_push", [&env](CommandCall& call) {
    // Push yields only a Status, so success is answered with null. The caller supplies the
    // sequence number as an integer argument.
    return null_on_success(feishu::feishu_stream_push(call.app, env, call.args.string("cardId"),
                                                      call.args.string("markdown"),
                                                      call.args.integer("sequence")));
  }));
  KAVRO_RETURN_IF_ERROR(blocking("feishu_stream_finish", [&env](CommandCall& call) {
    // Finish follows the same pattern as push: the same card id, final markdown and sequence, and
    // a null reply on success.
    return null_on_success(feishu::feishu_stream_finish(call.app, env, call.args.string("cardId"),
                                                        call.args.string("markdown"),
                                                        call.args.integer("sequence")));
  }));
  KAVRO_RETURN_IF_ERROR(blocking("feishu_send_summary_card", [&env](CommandCall& call) {
    // A summary card needs a title and summary; the file id is optional.
    return Result<OrderedJson>(feishu::feishu_send_summary_card(
        call.app, env, call.args.string("title"), call.args.string("summary"),
        call.args.optional_string("fileId")));
  }));
  KAVRO_RETURN_IF_ERROR(blocking("feishu_list_chats", [&env](CommandCall& call) {
    return Result<OrderedJson>(feishu::feishu_list_chats(call.app, env));
  }));
  KAVRO_RETURN_IF_ERROR(blocking("feishu_test_connection", [&env](CommandCall& call) {
    return feishu::feishu_test_connection(call.app, env);
  }));

  // App registration: begin and poll block on the accounts service.
  KAVRO_RETURN_IF_ERROR(
      blocking("feishu_register_begin", [&env](CommandCall& call) -> Result<OrderedJson> {
        // Both the app name and description are optional. Any error from begin is returned before
        // the start result is turned into JSON.
        KAVRO_ASSIGN_OR_RETURN(feishu::registration::FeishuRegistrationStart start,
                               feishu::registration::begin(env, call.args.optional_string("name"),
                                                           call.args.optional_string("desc")));
        return start.to_json();
      }));
  KAVRO_RETURN_IF_ERROR(
      blocking("feishu_register_poll", [&env](CommandCall& call) -> Result<OrderedJson> {
        // Each poll asks the accounts service for the registration's current answer and replies
        // with it as JSON.
        KAVRO_ASSIGN_OR_RETURN(feishu::registration::FeishuRegistrationPoll answer,
                               feishu::registration::poll(call.app, env));
        return answer.to_json();
      }));
  KAVRO_RETURN_IF_ERROR(sync("feishu_register_cancel", [&env](CommandCall&) -> Result<OrderedJson> {
    // Cancelling only clears the registration held in the bot handle and never waits on the
    // network, so it runs synchronously and always answers null.
    feishu::registration::clear_registration(env.handle);
    return OrderedJson(nullptr);
  }));
  // Reached only when every command above was registered.
  return Status::Ok();
}

}  // namespace kavro::shell
