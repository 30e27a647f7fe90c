// feishu/bot_settings.cpp
#include "feishu/bot_settings.h"

#include <system_error>

#include "base/atomic_file.h"
#include "base/json_record.h"
#include "base/os_error.h"
#include "base/path_text.h"
#include "store/record_store.h"
#include "store/set_aside.h"
#include "store/unicode_space.h"

namespace kavro::feishu {
namespace fs = std::filesystem;

OrderedJson feishu_config_to_json(const FeishuConfig &config) {
  OrderedJson json = OrderedJson::object();
  json["appId"] = config.app_id;
  json["targetChatId"] = config.target_chat_id;
  json["enabled"] = config.enabled;
  json["pushSummary"] = config.push_summary;
  json["hasSecret"] = config.has_secret;
  return json;
}

Result<FeishuConfig> feishu_config_from_json(const Json &json) {
  FeishuConfig config;
  KAVRO_RETURN_IF_ERROR(read_record(json, "FeishuConfig",
                                    {{"appId", read_into(config.app_id)},
                                     {"targetChatId", read_into(config.target_chat_id)},
                                     {"enabled", read_into(config.enabled)},
                                     {"pushSummary", read_into(config.push_summary)},
                                     {"hasSecret", read_into(config.has_secret)}}));
  return config;
}

Result<FeishuConfig> feishu_config_from_text(std::string_view text) {
  KAVRO_ASSIGN_OR_RETURN(Json json, parse_json_unique_keys(text));
  return feishu_config_from_json(json);
}

std::string feishu_config_text(const FeishuConfig &config) {
  return feishu_config_to_json(config).dump(2, ' ', false, Json::error_handler_t::replace);
}

Result<fs::path> feishu_config_path(const AppPaths &app) {
  KAVRO_ASSIGN_OR_RETURN(fs::path data, store::app_data_dir(app));
  fs::path folder = data / "feishu";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return os_error(ec);
  return folder / "config.json";
}

Result<FeishuConfig> load_config_file(const AppPaths &app) {
  KAVRO_ASSIGN_OR_RETURN(fs::path file, feishu_config_path(app));
  KAVRO_ASSIGN_OR_RETURN(std::optional<std::string> text, read_whole_file(file));
  FeishuConfig config;
  if (text) {
    Result<FeishuConfig> read = Corruption("stream did not contain valid UTF-8");
    if (is_valid_utf8(*text)) read = feishu_config_from_text(*text);
    if (read.ok()) {
      config = std::move(read).value();
    } else {
      // Settings that do not read keep the defaults, and the file is set aside
      // and logged. Failing on ill-formed UTF-8 would leave every bot command
      // failing until someone removed the file by hand (the settings page
      // offers no save after a failed read); and a damaged file left in place
      // would have the next save overwrite the only copy of its app id and
      // chat: lost data.
      store::set_aside_settings(file, "Feishu bot settings", read.error(), SystemClock());
    }
  }
  config.has_secret = false;
  return config;
}

Result<FeishuConfig> load_config(const AppPaths &app, secrets::SecretStore &secrets) {
  KAVRO_ASSIGN_OR_RETURN(FeishuConfig config, load_config_file(app));
  KAVRO_ASSIGN_OR_RETURN(std::optional<std::string> stored,
                         secrets.secret_get(secrets::kFeishuAppSecretAccount));
  config.has_secret = stored.has_value();
  return config;
}

Status save_config_file(const AppPaths &app, const FeishuConfig &config) {
  KAVRO_ASSIGN_OR_RETURN(fs::path file, feishu_config_path(app));
  // Through a temporary and a rename: written in place, a crash or a full
  // disk during the write would leave a cut file, and the settings it held
  // would be lost.
  return atomic_write(file, feishu_config_text(config));
}

Result<std::string> secret(secrets::SecretStore &secrets) {
  KAVRO_ASSIGN_OR_RETURN(std::optional<std::string> stored,
                         secrets.secret_get(secrets::kFeishuAppSecretAccount));
  if (!stored || store::trim_space(*stored).empty()) {
    return FailedPrecondition("Feishu App Secret is not configured");
  }
  return std::move(*stored);
}

}  // namespace kavro::feishu
