// feishu/bot_lifecycle.h
// Starting and stopping the bot, the start-up decision, the settings
// operations that keep the running bot in line with the saved settings, the
// channel facade (bot_*) and the REST runtime of the messaging commands.
// Synchronous operations do their file and secret-store work on the calling
// thread and hand the bot's loop to the background; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/status.h"
#include "feishu/api.h"
#include "feishu/bot_settings.h"
#include "feishu/session.h"
#include "framework/app.h"

namespace kavro::feishu {

// New generation, "connecting", and the loop launched for it.
void start_bot(framework::App& app, const FeishuEnv& env);
// New generation, token cache cleared, "disabled" with `reason`.
void stop_bot(framework::App& app, const FeishuEnv& env, std::optional<std::string> reason);
// At start-up: starts the bot when its settings are enabled and complete; logs why not.
// The secret store is asked only for a bot that is switched on with an App ID,
// whose state is "connecting" while it is asked.
void spawn(framework::App& app, const FeishuEnv& env);

// The pauses between the questions to a secret store that could not be
// reached, doubling from the first to the last.
inline constexpr std::chrono::seconds kFirstSecretRetry{5};
inline constexpr std::chrono::seconds kLastSecretRetry{300};
// A failure of the secret store that asking again may cure: it could not be
// reached (a keyring or session bus that does not answer, no service), or it
// is not open yet. Not a keyring the user did not unlock, nor the program's end.
bool secret_store_unreachable(const Status& status);
// The bot of generation `generation` is switched on but its secret could not
// be read (`failure`, a secret_store_unreachable one): its status becomes
// "error" with the store's words, and the secret is asked for again after
// kFirstSecretRetry, then after pauses doubling up to kLastSecretRetry, on
// the bot's timer and blocking runners, until it reads (the bot starts),
// another failure comes, the bot is switched off, or a start or stop moves
// the generation on.
void start_once_secret_reads(framework::App& app, const FeishuEnv& env, uint64_t generation,
                             const Status& failure);
// "Feishu App ID / Secret is not configured" unless App ID and secret exist.
Result<FeishuStatus> feishu_bot_start(framework::App& app, const FeishuEnv& env);

// Stores a non-blank secret (trimmed), saves, reloads, then starts or stops.
Result<FeishuConfig> feishu_config_save(framework::App& app, const FeishuEnv& env,
                                        FeishuConfig config,
                                        const std::optional<std::string>& secret);
// Stops, deletes the secret, writes the defaults, reloads.
Result<FeishuConfig> feishu_config_reset(framework::App& app, const FeishuEnv& env);

// The channel facade; "Unknown bot channel: <channel>" for anything but "feishu".
Result<OrderedJson> bot_config_get(framework::App& app, const FeishuEnv& env,
                                   const std::string& channel);
Result<OrderedJson> bot_config_save(framework::App& app, const FeishuEnv& env,
                                    const std::string& channel, const Json& config,
                                    const std::optional<std::string>& secret);
Result<OrderedJson> bot_reset(framework::App& app, const FeishuEnv& env,
                              const std::string& channel);
Result<OrderedJson> bot_start(framework::App& app, const FeishuEnv& env,
                              const std::string& channel);
Result<OrderedJson> bot_state(const FeishuEnv& env, const std::string& channel);

// A client on the REST base with the saved App ID and secret, and a tenant token.
struct FeishuRuntime {
  FeishuApi api;
  std::string token;
};
Result<FeishuApi> feishu_client(framework::App& app, const FeishuEnv& env);
Result<FeishuRuntime> feishu_runtime(framework::App& app, const FeishuEnv& env);

}  // namespace kavro::feishu
