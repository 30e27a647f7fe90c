// feishu/bot_lifecycle.cpp
#include "feishu/bot_lifecycle.h"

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

void spawn(framework::App& app, const FeishuEnv& env) {
  Result<secrets::SecretStore*> store = env.secret_store();
  Result<FeishuConfig> config =
      store.ok() ? load_config(app.paths(), **store) : Result<FeishuConfig>(store.status());
  if (!config.ok()) {
    log_error(kLog, "[feishu] failed to load config at startup: " + config.error());
    return;
  }
  if (!config->enabled || store::trim_space(config->app_id).empty()) {
    log_info(kLog, "[feishu] bot disabled at startup \u2014 not starting");
    return;
  }
  if (Result<std::string> s = secret(**store); !s.ok()) {
    log_warn(kLog, "[feishu] enabled but not starting: " + s.error());
    return;
  }
  log_info(kLog, "[feishu] bot enabled at startup \u2014 starting WS session");
  start_bot(app, env);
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
  KAVRO_ASSIGN_OR_RETURN(FeishuConfig reloaded, load_config(app.paths(), *store));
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
