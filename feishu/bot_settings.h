// feishu/bot_settings.h
// The bot's settings: FeishuConfig, its file <app data>/feishu/config.json and
// the app secret, which lives only in the secret store (account
// "kavro_feishu_app_secret") and is never written to the file, logged or
// returned. Nothing is cached: every call reads the file and the store afresh.
// Free functions; safe from any thread (the later of two writers wins).
#pragma once

#include <filesystem>
#include <string>

#include "base/app_paths.h"
#include "base/json.h"
#include "base/status.h"
#include "store/secrets.h"

namespace kavro::feishu {

struct FeishuConfig {
  std::string app_id;          // "appId"
  std::string target_chat_id;  // "targetChatId"
  bool enabled = false;        // "enabled"
  bool push_summary = true;    // "pushSummary"
  bool has_secret = false;     // "hasSecret": never trusted on input

  // An App ID and a stored secret.
  bool complete() const { return !app_id.empty() && has_secret; }
  bool should_run() const { return enabled && complete(); }

  friend bool operator==(const FeishuConfig &, const FeishuConfig &) = default;
};

// The five members in declaration order.
OrderedJson feishu_config_to_json(const FeishuConfig &config);
// From an object or positional array (every member optional, unknown members
// ignored, wrong types refused).
Result<FeishuConfig> feishu_config_from_json(const Json &json);
// From text: as above, with duplicate members refused.
Result<FeishuConfig> feishu_config_from_text(std::string_view text);
// The file's bytes: two-space indent, no final newline.
std::string feishu_config_text(const FeishuConfig &config);

// <app data>/feishu/config.json; creates the folders.
Result<std::filesystem::path> feishu_config_path(const AppPaths &app);
// The file with hasSecret from the secret store. A missing file gives the
// defaults; so does a file that does not read as settings, ill-formed UTF-8
// included, which is also set aside as "<file>.corrupt-<stamp>" and logged
// (store/set_aside.h). Any other failure to read the file, or of the secret
// store, is the error.
Result<FeishuConfig> load_config(const AppPaths &app, secrets::SecretStore &secrets);
// The file alone, as load_config reads it, without asking the secret store:
// hasSecret is false. For the bot's own start, which needs the secret only
// when the bot is switched on.
Result<FeishuConfig> load_config_file(const AppPaths &app);
// Writes the record, hasSecret included; no secret-store access.
Status save_config_file(const AppPaths &app, const FeishuConfig &config);
// The stored app secret as stored; "Feishu App Secret is not configured" when
// there is none or it is blank.
Result<std::string> secret(secrets::SecretStore &secrets);

}  // namespace kavro::feishu
