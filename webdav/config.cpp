// webdav/config.cpp
#include "webdav/config.h"

#include <array>
#include <vector>

#include "base/atomic_file.h"
#include "base/json_decode.h"
#include "base/log.h"
#include "base/path_text.h"
#include "store/json_text.h"
#include "store/record_store.h"
#include "store/set_aside.h"
#include "store/unicode_space.h"

namespace kavro::webdav {
namespace {

// The member names in the order both readers use: an array-form record is read by position, and
// the position is the index into this array and the case in read_member's switch, so reordering or
// adding a name means changing that switch too. to_json writes the same order out by hand.
constexpr std::array<const char*, 8> kMembers = {"enabled",    "url",        "username",
                                                 "remotePath", "autoSync",   "allowSelfSigned",
                                                 "lastSyncAt", "hasPassword"};

// An ok status passes through unchanged; a failure keeps the decoder's message, appends the member
// name and always becomes kInvalidArgument. For example, "invalid type" on `url` becomes "invalid
// type at `url`".
Status with_member(const Status& status, const char* member) {
  return status.ok() ? status
                     : Status(StatusCode::kInvalidArgument,
                              status.message() + " at `" + std::string(member) + "`");
}

// Reads member `index` from `value` (absent: nullptr) into `config`.
Status read_member(WebdavConfig& config, size_t index, const Json* value) {
  // An absent member leaves the field at its default. This is how an object without its optional
  // members, and an array shorter than eight, both read.
  if (value == nullptr) return Status::Ok();
  const char* name = kMembers[index];
  auto take_bool = [&](bool& out) -> Status {
    Result<bool> b = decode_bool(*value);
    if (!b.ok()) return with_member(b.status(), name);
    out = b.value();
    return Status::Ok();
  };
  auto take_string = [&](std::string& out) -> Status {
    Result<std::string> s = decode_string(*value);
    if (!s.ok()) return with_member(s.status(), name);
    out = std::move(s).value();
    return Status::Ok();
  };
  // The cases follow kMembers. Index 7 falls to default and reads hasPassword; neither loop in
  // webdav_config_from_json passes an index of 8 or more.
  switch (index) {
    case 0:
      return take_bool(config.enabled);
    case 1:
      return take_string(config.url);
    case 2:
      return take_string(config.username);
    case 3:
      return take_string(config.remote_path);
    case 4:
      return take_bool(config.auto_sync);
    case 5:
      return take_bool(config.allow_self_signed);
    case 6: {
      // Only lastSyncAt accepts JSON null, which clears the optional. A string sets it, and any
      // other type fails through take_string with the member name.
      if (value->is_null()) {
        config.last_sync_at.reset();
        return Status::Ok();
      }
      std::string text;
      KAVRO_RETURN_IF_ERROR(take_string(text));
      config.last_sync_at = std::move(text);
      return Status::Ok();
    }
    default:
      return take_bool(config.has_password);
  }
}

// Gives an owned copy of store::trim_space's result, so a field can be replaced by its own trimmed
// text.
std::string trimmed(std::string_view text) { return std::string(store::trim_space(text)); }

}  // namespace

Result<WebdavConfig> webdav_config_from_json(const Json& json) {
  WebdavConfig config;
  if (json.is_object()) {
    // Only `enabled` is required. The loop looks up nothing but the eight names, so unknown
    // members are ignored; `{}` fails here before any member is read.
    if (!json.contains("enabled")) return InvalidArgument("missing field `enabled`");
    for (size_t i = 0; i < kMembers.size(); ++i) {
      auto it = json.find(kMembers[i]);
      // find gives end() for an absent member, and nullptr tells read_member to keep the default.
      KAVRO_RETURN_IF_ERROR(read_member(config, i, it == json.end() ? nullptr : &*it));
    }
    return config;
  }
  if (json.is_array()) {
    if (json.empty() || json.size() > kMembers.size()) {
      return json_invalid_length(json.size(), "struct WebdavConfig with 8 elements");
    }
    for (size_t i = 0; i < json.size(); ++i) {
      KAVRO_RETURN_IF_ERROR(read_member(config, i, &json[i]));
    }
    return config;
  }
  // A string, number, boolean or null at the top level fails as a type error.
  return json_type_error(json, "struct WebdavConfig");
}

// OrderedJson keeps insertion order, so this order is the order in the file. hasPassword is
// written exactly as held in `config`. An empty lastSyncAt becomes null, which read_member maps
// back to an empty optional.
OrderedJson to_json(const WebdavConfig& config) {
  OrderedJson json = OrderedJson::object();
  json["enabled"] = config.enabled;
  json["url"] = config.url;
  json["username"] = config.username;
  json["remotePath"] = config.remote_path;
  json["autoSync"] = config.auto_sync;
  json["allowSelfSigned"] = config.allow_self_signed;
  json["lastSyncAt"] = config.last_sync_at ? OrderedJson(*config.last_sync_at) : OrderedJson();
  json["hasPassword"] = config.has_password;
  return json;
}

// Each call creates the folder if needed. A creation failure returns the filesystem's message and
// no path.
Result<std::filesystem::path> webdav_config_path(const AppPaths& app) {
  KAVRO_ASSIGN_OR_RETURN(std::filesystem::path data, store::app_data_dir(app));
  const std::filesystem::path folder = data / "local-webdav";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Error(ec.message());
  return folder / "config.json";
}

Result<WebdavConfig> load_webdav_config(const AppPaths& app, secrets::SecretStore& secrets,
                                        std::optional<store::UnreadableSettings>* unreadable) {
  KAVRO_ASSIGN_OR_RETURN(std::filesystem::path path, webdav_config_path(app));
  KAVRO_ASSIGN_OR_RETURN(std::optional<std::string> text, read_whole_file(path));
  WebdavConfig config;
  if (text) {
    // `read` starts as the UTF-8 failure, so text with invalid bytes is never parsed and takes the
    // same set-aside branch as a parse or decode error.
    Result<WebdavConfig> read = Corruption("stream did not contain valid UTF-8");
    if (is_valid_utf8(*text)) {
      Result<Json> json = store::parse_json_text(*text);
      read =
          json.ok() ? webdav_config_from_json(json.value()) : Result<WebdavConfig>(json.status());
    }
    // Any failure leaves `config` at its defaults: bad UTF-8, bad JSON, a missing `enabled` or a
    // wrongly typed member.
    if (read.ok()) {
      config = std::move(read).value();
    } else {
      // Settings that do not read are set aside and logged, and the defaults
      // are in force: left in place they turned sync off and forgot the
      // server without a word, and the next save overwrote the only copy.
      // The settings commands name the copy (config_answer) until a save.
      std::optional<store::UnreadableSettings> stays =
          store::set_aside_settings(path, "WebDAV settings", read.error(), SystemClock());
      // The out-parameter is optional. When given, it receives set_aside_settings's answer, which
      // is empty when the file was moved aside and set when the file had to stay in place.
      if (unreadable) *unreadable = std::move(stays);
    }
  }
  // hasPassword always comes from the secret store, overriding whatever the file held. A store
  // error fails the whole load, even when the file read fine.
  KAVRO_ASSIGN_OR_RETURN(std::optional<std::string> password,
                         secrets.secret_get(secrets::kWebdavPasswordAccount));
  config.has_password = password.has_value();
  return config;
}

OrderedJson config_answer(const AppPaths& app, const WebdavConfig& config,
                          const secrets::SecretStore& secrets,
                          const std::optional<store::UnreadableSettings>& unreadable) {
  OrderedJson answer = to_json(config);
  // Two members beyond the record's eight, for the page to tell the truth:
  // the file the password is kept in when there is no keyring (the page said
  // "saved in the keyring" of a password that went to the program's own
  // file), and the damaged settings file the defaults were reset from (the
  // reset was otherwise never told). Both are absent when they do not apply.
  if (std::optional<std::filesystem::path> file = secrets.file()) {
    // Added only when the secret store reports a file of its own; a store without one adds
    // nothing.
    answer["passwordFile"] = path_to_text(*file);
  }
  // If the config path cannot be worked out, damagedCopy is simply omitted and the answer is still
  // built.
  if (Result<std::filesystem::path> path = webdav_config_path(app); path.ok()) {
    if (std::optional<std::filesystem::path> copy = store::defaults_since_set_aside(*path)) {
      answer[store::kDamagedCopyMember] = path_to_text(*copy);
    }
  }
  // Added only when the caller passes the load's unreadable report; the default argument leaves it
  // out.
  if (unreadable) answer[store::kUnreadableMember] = OrderedJson(store::to_json(*unreadable));
  return answer;
}

Status save_webdav_config(const AppPaths& app, const WebdavConfig& config) {
  KAVRO_ASSIGN_OR_RETURN(std::filesystem::path path, webdav_config_path(app));
  // The record is dumped with a two-space indent and non-ASCII text left unescaped. Invalid UTF-8
  // in a string is replaced rather than thrown on, so one stray byte cannot abort the save.
  return atomic_write(path,
                      to_json(config).dump(2, ' ', false, OrderedJson::error_handler_t::replace));
}

std::string default_remote_path() { return kDefaultRemotePath; }

std::string normalize_remote_path(std::string_view text) {
  // Only the outer slashes go; inner ones stay, so "a//b" keeps its double slash. For example, "
  // /a/b/  " gives "a/b", while "//" trims to nothing and gives "Kavro".
  std::string_view t = store::trim_space(text);
  while (!t.empty() && t.front() == '/') t.remove_prefix(1);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return t.empty() ? default_remote_path() : std::string(t);
}

Status check_remote_path(std::string_view normalized) {
  size_t start = 0;
  // `<=` lets the last segment run to the end of the string; after it, start becomes size()+1 and
  // the loop stops. For "a/./b" the segments are "a", "." and "b", and "." fails. Empty segments
  // from "a//b" pass.
  while (start <= normalized.size()) {
    size_t slash = normalized.find('/', start);
    if (slash == std::string_view::npos) slash = normalized.size();
    std::string_view segment = normalized.substr(start, slash - start);
    if (segment == "." || segment == "..") return InvalidArgument("Remote folder is not valid");
    start = slash + 1;
  }
  return Status::Ok();
}

Result<Url> validate_url(std::string_view text) {
  Result<Url> url = parse_url(store::trim_space(text));
  if (!url.ok()) return InvalidArgument("Server URL is not a valid URL");
  if (url->scheme != "http" && url->scheme != "https") {
    return InvalidArgument("Server URL must use http or https");
  }
  if (url->host.empty()) return InvalidArgument("Server URL is missing a host");
  return url;
}

Result<WebdavConfig> webdav_config_save(const AppPaths& app, secrets::SecretStore& secrets,
                                        WebdavConfig config) {
  config.url = trimmed(config.url);
  config.username = trimmed(config.username);
  config.remote_path = normalize_remote_path(config.remote_path);
  if (config.enabled) {
    // Checked before validate_url, so "   " trims to "" and gives "Server URL is required" rather
    // than a parse error.
    if (config.url.empty()) return InvalidArgument("Server URL is required");
    KAVRO_RETURN_IF_ERROR(validate_url(config.url).status());
    KAVRO_RETURN_IF_ERROR(check_remote_path(config.remote_path));
  }
  // Every failed check returns before this line, so invalid input writes nothing. The file keeps
  // hasPassword as the caller passed it.
  KAVRO_RETURN_IF_ERROR(save_webdav_config(app, config));
  Result<std::optional<std::string>> password = secrets.secret_get(secrets::kWebdavPasswordAccount);
  // The settings are written by now: a keyring that does not answer must not
  // make the save look failed, which had the user believe the settings were
  // lost (a restart showed them saved).
  if (!password.ok()) {
    return password.status().with_prefix(
        "The settings were saved, but whether a password is kept could not be read: ");
  }
  // The returned hasPassword reflects the secret store, not the caller's value and not what was
  // just written to the file.
  config.has_password = password->has_value();
  return config;
}

Status webdav_set_password(secrets::SecretStore& secrets, std::string_view password) {
  // The password is neither trimmed nor checked. An empty string means "remove", so an empty
  // password can never be stored.
  const Status changed = password.empty()
                             ? secrets.secret_delete(secrets::kWebdavPasswordAccount)
                             : secrets.secret_set(secrets::kWebdavPasswordAccount, password);
  // A password the keyring did not take left no trace: the page said so, the
  // log did not.
  if (!changed.ok()) {
    // The log names only the action and the store's message; the password itself is never written
    // to it.
    logging::log_warn("kavro_desk::webdav",
                      std::string(password.empty() ? "The WebDAV password was not removed: "
                                                   : "The WebDAV password was not saved: ") +
                          changed.message());
  }
  return changed;
}

Result<std::string> stored_password(secrets::SecretStore& secrets) {
  KAVRO_ASSIGN_OR_RETURN(std::optional<std::string> password,
                         secrets.secret_get(secrets::kWebdavPasswordAccount));
  // "Nothing stored" is told apart as FailedPrecondition, while a store error passes through
  // unchanged.
  if (!password) return FailedPrecondition("WebDAV password is not configured");
  return std::move(*password);
}

}  // namespace kavro::webdav
