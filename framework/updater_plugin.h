// framework/updater_plugin.h
// The updater's framework commands, served on the blocking pool:
//
//   plugin:updater|check {}                       -> null, or {"rid", "currentVersion",
//                                                    "version", "date", "body", "rawJson"}
//   plugin:updater|download {"rid"}               -> null (downloaded and signature checked)
//   plugin:updater|install {"rid"}                -> null (installed; restart to run it)
//   plugin:updater|download_and_install {"rid"}   -> null
//   plugin:resources|close {"rid"}                -> null (forgets the update and its download)
//
// While a package downloads, the calling window receives events
// "kavro://updater-progress" with {"rid", "event": "Started", "data":
// {"contentLength": n or null}}, then {"event": "Progress", "data":
// {"chunkLength": n}} and finally {"event": "Finished"}.
//
// Threading: handle() on the main thread; the work on the blocking pool.
// mu_ guards the update table and the install flag. The settings are made
// once, at the first call (the installation is looked up then).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "framework/app_core.h"
#include "framework/framework_plugin.h"
#include "framework/updater.h"

namespace kavro::framework {

inline constexpr char kUpdaterProgressEvent[] = "kavro://updater-progress";

class UpdaterPlugin : public FrameworkPlugin, public std::enable_shared_from_this<UpdaterPlugin> {
 public:
  explicit UpdaterPlugin(std::function<UpdaterSettings()> settings)
      : make_settings_(std::move(settings)) {}

  bool handle(AppCore& app, Invocation& inv) override;

 private:
  struct Entry {
    UpdateInfo info;
    std::optional<DownloadedUpdate> downloaded;
  };

  const Updater& updater();
  Result<OrderedJson> check();
  Result<OrderedJson> download(App& app, const std::string& window, uint64_t rid);
  Result<OrderedJson> install(uint64_t rid);
  Result<OrderedJson> close(uint64_t rid);

  const std::function<UpdaterSettings()> make_settings_;
  std::once_flag settings_once_;
  std::unique_ptr<Updater> updater_;  // set once, inside settings_once_

  std::mutex mu_;  // guards updates_, next_rid_, installing_
  std::map<uint64_t, Entry> updates_;
  uint64_t next_rid_ = 1;
  bool installing_ = false;
};

}  // namespace kavro::framework
