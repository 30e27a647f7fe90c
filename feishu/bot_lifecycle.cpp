// feishu/bot_lifecycle.cpp
#include "feishu/bot_lifecycle.h"

#include <algorithm>
#include <memory>

#include "base/log.h"
#include "feishu/bot_control.h"
#include "store/unicode_space.h"

namespace kavro::feishu {
using logging::log_debug;
using logging::log_error;
using logging::log_info;
using logging::log_warn;
namespace {

constexpr std::string_view kLog = "kavro_desk::feishu";

Status check_channel(const std::string& channel) {
  if (channel != "feishu") return InvalidArgument("Unknown bot channel: " + channel);
  return Status::Ok();
}

}  // namespace

void start_bot(framework::App& app, const FeishuEnv& env) {
  uint64_t generation = env.handle.next_generation();
  env.handle.set_status_reasoned(app, FeishuState::kConnecting, std::nullopt, std::nullopt);
  launch_session(app, env, generation);
}

void stop_bot(framework::App& app, const FeishuEnv& env, std::optional<std::string> reason) {
  stop_bot_reasoned(app, env.handle, std::move(reason));
}

bool secret_store_unreachable(const Status& status) {
  static constexpr std::string_view kUnreachable = "Couldn't access platform secure storage: ";
  if (status.code() == StatusCode::kCancelled) return false;
  const std::string& text = status.message();
  return text.compare(0, kUnreachable.size(), kUnreachable) == 0 ||
         text == "the secret store is not open";
}

namespace {

// The start of a bot that is switched on: its settings file first, then its
// secret. The start-up read the secret before it looked at the switch, so a
// keyring that did not answer logged an error for a bot that was off; and a
// bot that was on and met a silent keyring stayed "disabled" for the run
// without a word. Now the secret is asked for only when it is needed, and a
// store that could not be reached is asked again (start_once_secret_reads).
// Shared by its posted steps; ends with the generation it belongs to.
class SecretWait : public std::enable_shared_from_this<SecretWait> {
 public:
  SecretWait(framework::App& app, const FeishuEnv& env, uint64_t generation)
      : app_(app), env_(env), generation_(generation) {}

  // One look at the settings and the secret; `at_start` for the program's start.
  void check(bool at_start) {
    if (env_.handle.generation() != generation_) return;
    Result<FeishuConfig> config = load_config_file(app_.paths());
    if (!config.ok()) {
      log_error(kLog, "[feishu] failed to load config at startup: " + config.error());
      return;
    }
    if (!config->enabled || store::trim_space(config->app_id).empty()) {
      if (at_start) {
        log_info(kLog, "[feishu] bot disabled at startup \u2014 not starting");
      } else {
        env_.handle.set_status_if_current(app_, generation_, FeishuState::kDisabled, std::nullopt,
                                          std::nullopt);
      }
      return;
    }
    // At the start the bot is being started from here on, and says so: the
    // read below waits on a keyring or session bus that does not answer (up
    // to 25 s), and a bot switched on said "disabled" for as long. Its end
    // sets the state again (started, waiting for the store, or not started).
    if (at_start) {
      env_.handle.set_status_if_current(app_, generation_, FeishuState::kConnecting, std::nullopt,
                                        std::nullopt);
    }
    Result<secrets::SecretStore*> store = env_.secret_store();
    Result<std::string> app_secret =
        store.ok() ? secret(**store) : Result<std::string>(store.status());
    if (app_secret.ok()) {
      if (env_.handle.generation() != generation_) return;
      log_info(kLog, at_start ? "[feishu] bot enabled at startup \u2014 starting WS session"
                              : "[feishu] the secret store answered \u2014 starting WS session");
      start_bot(app_, env_);
      return;
    }
    const Status& failure = app_secret.status();
    if (failure.code() == StatusCode::kCancelled) {
      // The store's words name what had not answered: the keyring, or the
      // session bus.
      log_info(kLog, "[feishu] bot not started: " + failure.message());
      if (at_start) not_started();
      return;
    }
    if (!secret_store_unreachable(failure)) {
      log_warn(kLog, "[feishu] enabled but not starting: " + failure.message());
      if (at_start) {
        not_started();
      } else {
        env_.handle.set_status_if_current(app_, generation_, FeishuState::kError,
                                          failure.message(), std::nullopt);
      }
      return;
    }
    wait(failure);
  }

  // Says why the bot is not running and asks again after the next pause.
  void wait(const Status& failure) {
    if (!env_.handle.set_status_if_current(app_, generation_, FeishuState::kError,
                                           failure.message(), std::nullopt)) {
      return;
    }
    // One line for each new failure, not one for each question.
    if (failure.message() != last_failure_) {
      log_warn(kLog, "[feishu] enabled but not starting yet: " + failure.message() +
                         "; the secret store is asked again until it answers");
      last_failure_ = failure.message();
    }
    const std::chrono::seconds pause = pause_;
    pause_ = std::min(pause_ * 2, kLastSecretRetry);
    auto self = shared_from_this();
    env_.timer_runner(app_).post_after(pause, [self] {
      if (self->env_.handle.generation() != self->generation_) return;
      self->env_.blocking_runner(self->app_).post([self] { self->check(false); });
    });
  }

 private:
  // The start-up's "connecting" ends where the start does not go on.
  void not_started() {
    env_.handle.set_status_if_current(app_, generation_, FeishuState::kDisabled, std::nullopt,
                                      std::nullopt);
  }

  framework::App& app_;
  const FeishuEnv& env_;
  const uint64_t generation_;
  // Touched by one step at a time (a check, then the wait, then the next check).
  std::chrono::seconds pause_ = kFirstSecretRetry;
  std::string last_failure_;
};

}  // namespace

void spawn(framework::App& app, const FeishuEnv& env) {
  std::make_shared<SecretWait>(app, env, env.handle.generation())->check(true);
}

void start_once_secret_reads(framework::App& app, const FeishuEnv& env, uint64_t generation,
                             const Status& failure) {
  std::make_shared<SecretWait>(app, env, generation)->wait(failure);
}

Result<FeishuStatus> feishu_bot_start(framework::App& app, const FeishuEnv& env) {
  KAVRO_ASSIGN_OR_RETURN(secrets::SecretStore * store, env.secret_store());
  KAVRO_ASSIGN_OR_RETURN(FeishuConfig config, load_config(app.paths(), *store));
  if (config.app_id.empty() || !config.has_secret) {
    return FailedPrecondition("Feishu App ID / Secret is not configured");
  }
  start_bot(app, env);
  return env.handle.status_snapshot();
}

Result<FeishuConfig> feishu_config_save(framework::App& app, const FeishuEnv& env,
                                        FeishuConfig config,
                                        const std::optional<std::string>& secret_text) {
  KAVRO_ASSIGN_OR_RETURN(secrets::SecretStore * store, env.secret_store());
  if (secret_text) {
    std::string_view trimmed = store::trim_space(*secret_text);
    if (!trimmed.empty()) {
      KAVRO_RETURN_IF_ERROR(store->secret_set(secrets::kFeishuAppSecretAccount, trimmed));
    }
  }
  config.app_id = std::string(store::trim_space(config.app_id));
  KAVRO_RETURN_IF_ERROR(save_config_file(app.paths(), config));
  Result<FeishuConfig> loaded = load_config(app.paths(), *store);
  if (!loaded.ok()) {
    // The settings are written by now: a store that did not answer made the
    // save look failed, and the bot kept to the settings of before. The bot
    // follows the saved switch (a bot switched on waits for the secret), and
    // the answer says what was saved and what is not known.
    if (!config.enabled || config.app_id.empty()) {
      stop_bot(app, env, std::nullopt);
    } else if (secret_store_unreachable(loaded.status())) {
      start_once_secret_reads(app, env, env.handle.next_generation(), loaded.status());
    }
    return loaded.status().with_prefix(
        "The settings were saved, but whether an App Secret is kept could not be read: ");
  }
  FeishuConfig reloaded = std::move(loaded).value();
  if (reloaded.enabled && !reloaded.app_id.empty() && reloaded.has_secret) {
    start_bot(app, env);
  } else {
    stop_bot(app, env, std::nullopt);
  }
  return reloaded;
}

Result<FeishuConfig> feishu_config_reset(framework::App& app, const FeishuEnv& env) {
  KAVRO_ASSIGN_OR_RETURN(secrets::SecretStore * store, env.secret_store());
  stop_bot(app, env, std::nullopt);
  KAVRO_RETURN_IF_ERROR(store->secret_delete(secrets::kFeishuAppSecretAccount));
  KAVRO_RETURN_IF_ERROR(save_config_file(app.paths(), FeishuConfig{}));
  return load_config(app.paths(), *store);
}

Result<OrderedJson> bot_config_get(framework::App& app, const FeishuEnv& env,
                                   const std::string& channel) {
  KAVRO_RETURN_IF_ERROR(check_channel(channel));
  KAVRO_ASSIGN_OR_RETURN(secrets::SecretStore * store, env.secret_store());
  KAVRO_ASSIGN_OR_RETURN(FeishuConfig config, load_config(app.paths(), *store));
  return feishu_config_to_json(config);
}

Result<OrderedJson> bot_config_save(framework::App& app, const FeishuEnv& env,
                                    const std::string& channel, const Json& config,
                                    const std::optional<std::string>& secret_text) {
  KAVRO_RETURN_IF_ERROR(check_channel(channel));
  KAVRO_ASSIGN_OR_RETURN(FeishuConfig record, feishu_config_from_json(config));
  KAVRO_ASSIGN_OR_RETURN(FeishuConfig saved,
                         feishu_config_save(app, env, std::move(record), secret_text));
  return feishu_config_to_json(saved);
}

Result<OrderedJson> bot_reset(framework::App& app, const FeishuEnv& env,
                              const std::string& channel) {
  KAVRO_RETURN_IF_ERROR(check_channel(channel));
  KAVRO_ASSIGN_OR_RETURN(FeishuConfig config, feishu_config_reset(app, env));
  return feishu_config_to_json(config);
}

Result<OrderedJson> bot_start(framework::App& app, const FeishuEnv& env,
                              const std::string& channel) {
  KAVRO_RETURN_IF_ERROR(check_channel(channel));
  KAVRO_ASSIGN_OR_RETURN(FeishuStatus status, feishu_bot_start(app, env));
  return status.to_json();
}

Result<OrderedJson> bot_state(const FeishuEnv& env, const std::string& channel) {
  KAVRO_RETURN_IF_ERROR(check_channel(channel));
  return env.handle.status_snapshot().to_json();
}

Result<FeishuApi> feishu_client(framework::App& app, const FeishuEnv& env) {
  KAVRO_ASSIGN_OR_RETURN(secrets::SecretStore * store, env.secret_store());
  KAVRO_ASSIGN_OR_RETURN(FeishuConfig config, load_config(app.paths(), *store));
  KAVRO_ASSIGN_OR_RETURN(std::string app_secret, secret(*store));
  return FeishuApi(env.base_url, config.app_id, app_secret);
}

Result<FeishuRuntime> feishu_runtime(framework::App& app, const FeishuEnv& env) {
  KAVRO_ASSIGN_OR_RETURN(FeishuApi api, feishu_client(app, env));
  KAVRO_ASSIGN_OR_RETURN(std::string token, tenant_token(env.handle, env.clock, api));
  return FeishuRuntime{std::move(api), std::move(token)};
}

}  // namespace kavro::feishu
