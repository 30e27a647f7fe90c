// shell/capability_wiring.cpp
#include "shell/capability_wiring.h"

#include "base/log.h"
#include "framework/app_core.h"
#include "framework/updater_plugin.h"
#include "manifest/capability.h"
#include "store/vault_config.h"

namespace kavro::shell {
namespace {

namespace fs = std::filesystem;

class LogPlugin : public framework::FrameworkPlugin {
 public:
  bool handle(framework::AppCore&, framework::Invocation& inv) override {
    if (inv.command != "plugin:log|log") return false;
    const Json* args = std::get_if<Json>(&inv.payload);
    if (args == nullptr || !args->is_object() || !args->contains("message") ||
        !(*args)["message"].is_string()) {
      inv.reply(InvalidArgument(
          "invalid args `message` for command `plugin:log|log`: expected a string"));
      return true;
    }
    int level = 3;
    if (args->contains("level") && (*args)["level"].is_number_integer()) {
      level = (*args)["level"].get<int>();
    }
    // The page counts 1 (trace) to 5 (error); the logger counts the other way.
    logging::LogLevel mapped = level >= 5   ? logging::LogLevel::kError
                               : level == 4 ? logging::LogLevel::kWarn
                               : level == 3 ? logging::LogLevel::kInfo
                               : level == 2 ? logging::LogLevel::kDebug
                                            : logging::LogLevel::kTrace;
    std::string target = "webview";
    if (args->contains("location") && (*args)["location"].is_string()) {
      target += ":" + (*args)["location"].get<std::string>();
    }
    logging::log(mapped, target, (*args)["message"].get<std::string>());
    inv.reply(Json(nullptr));
    return true;
  }
};

}  // namespace

std::vector<fs::path> openable_folders(const AppPaths& paths) {
  std::vector<fs::path> folders;
  for (manifest::OpenableFolder folder : manifest::kOpenableFolders) {
    if (folder == manifest::OpenableFolder::kReports) {
      if (Result<fs::path> data = paths.app_data_dir(); data.ok()) {
        folders.push_back(*data / "reports");
      }
    } else if (Result<std::optional<fs::path>> vault = vault::vault_user_dir(paths);
               vault.ok() && *vault) {
      folders.push_back(**vault);
    }
  }
  return folders;
}

framework::CommandAccess command_access(const AppPaths& paths) {
  const std::vector<std::string> windows(manifest::kCapabilityWindows.begin(),
                                         manifest::kCapabilityWindows.end());
  std::vector<framework::CommandGrant> grants;
  for (const manifest::FrameworkCommandRow& row : manifest::allowed_framework_commands()) {
    grants.push_back({std::string(row.command), windows});
  }
  std::vector<std::string> url_scope(manifest::kOpenUrlScope.begin(),
                                     manifest::kOpenUrlScope.end());
  return framework::CommandAccess(grants, std::move(url_scope),
                                  [paths] { return openable_folders(paths); });
}

std::shared_ptr<framework::FrameworkPlugin> make_log_plugin() {
  return std::make_shared<LogPlugin>();
}

std::vector<std::shared_ptr<framework::FrameworkPlugin>> program_plugins(
    const manifest::AppContext& context) {
  auto updater = std::make_shared<framework::UpdaterPlugin>([context] {
    std::error_code ec;
    const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
    return framework::updater_settings(context, framework::detect_installation(executable));
  });
  return {make_log_plugin(), updater};
}

}  // namespace kavro::shell
