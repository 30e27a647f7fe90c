// shell/commands_models.cpp
#include "shell/commands_models.h"

#include <vector>

#include "base/clock.h"
#include "base/region_probe.h"
#include "models/download_services.h"
#include "models/engine_config.h"
#include "models/hotwords.h"
#include "models/model_download.h"
#include "models/model_sources.h"
#include "models/model_status.h"
#include "models/runtime_archive.h"
#include "shell/app_state.h"
#include "shell/blocking_body.h"

namespace kavro::shell {
namespace {

// The application state's model-download flag as the models' gate.
class AppStateDownloadGate final : public models::ModelDownloadGate {
 public:
  explicit AppStateDownloadGate(AppState& state) : state_(state) {}
  // Whether a download may begin is decided by the application state's model-download flag; end()
  // releases it.
  bool try_begin() override { return state_.try_begin_model_download(); }
  void end() override { state_.end_model_download(); }

 private:
  AppState& state_;
};

// The downloads' services for one call: the app's folders and events, the
// sources from the environment, the program's clock and the probed region.
models::DownloadServices download_services(framework::App& app, const Clock& clock) {
  // The emit callback captures `app` by reference, so the services must not outlive it. The
  // sources are read from the environment when the services are built, and the region is probed
  // each time the region callback runs.
  return models::DownloadServices(
      app.paths(),
      [&app](std::string_view event, const OrderedJson& payload) { app.emit(event, payload); },
      models::ModelSources::from_environment(), clock,
      [] { return std::string(detect_net_region()); });
}

// Converts each record to OrderedJson in the original order; an empty list gives an empty array.
OrderedJson array_of(const std::vector<Json>& records) {
  OrderedJson out = OrderedJson::array();
  for (const Json& r : records) out.push_back(OrderedJson(r));
  return out;
}

}  // namespace

// The bodies capture `clock` by reference, so it must outlive the table. Delete and download run
// on the blocking pool, and each builds a gate over the call's application state.
Status install_model_bodies(CommandTable& table, const Clock& clock) {
  SubsystemBodies bodies = table.bodies_of(Subsystem::kModels);
  KAVRO_RETURN_IF_ERROR(
      bodies.set_body("local_stt_config_get", [&clock](CommandCall& call) -> Result<OrderedJson> {
        // Loading the config also needs the program's clock.
        KAVRO_ASSIGN_OR_RETURN(models::TranscribeConfig config,
                               models::load_transcribe_config(call.app.paths(), clock));
        return models::transcribe_config_to_json(config);
      }));
  KAVRO_RETURN_IF_ERROR(
      bodies.set_body("local_stt_config_save", [&clock](CommandCall& call) -> Result<OrderedJson> {
        Result<models::TranscribeConfig> config =
            models::transcribe_config_from_json(call.args.value("config"));
        // A config that fails to decode is reported by invalid_args under the argument name
        // "config"; a save failure propagates instead.
        if (!config.ok()) return invalid_args(call.spec.name, "config", config.error());
        KAVRO_ASSIGN_OR_RETURN(models::TranscribeConfig saved,
                               models::local_stt_config_save(call.app.paths(), *config));
        return models::transcribe_config_to_json(saved);
      }));
  KAVRO_RETURN_IF_ERROR(
      bodies.set_body("local_stt_model_status", [&clock](CommandCall& call) -> Result<OrderedJson> {
        // The model sources are read from the environment on every call, so a change to the
        // environment shows up in the next status list.
        return models::model_status_list(call.app.paths(),
                                         models::ModelSources::from_environment());
      }));
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "local_stt_delete_model",
      on_blocking_pool([&clock](CommandCall& call) -> Result<OrderedJson> {
        // The gate lives for the whole delete, so the delete can consult the same model-download
        // flag that downloads use.
        AppStateDownloadGate gate(call.states.app_state());
        return models::local_stt_delete_model(
            call.app.paths(), models::ModelSources::from_environment(), gate,
            call.args.string("provider"), call.args.string("modelId"));
      })));
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "local_stt_download_model",
      on_blocking_pool([&clock](CommandCall& call) -> Result<OrderedJson> {
        AppStateDownloadGate gate(call.states.app_state());
        // Download services are built fresh for each call, with the same per-call gate as delete.
        return models::local_stt_download_model(download_services(call.app, clock), gate,
                                                call.args.string("provider"),
                                                call.args.string("modelId"));
      })));
  KAVRO_RETURN_IF_ERROR(bodies.set_body("local_transcription_list_hotword_packages",
                                        [&clock](CommandCall& call) -> Result<OrderedJson> {
                                          KAVRO_ASSIGN_OR_RETURN(
                                              std::vector<Json> list,
                                              models::list_hotword_packages(call.app.paths()));
                                          // The package records are returned as a JSON array in
                                          // the order list_hotword_packages gives them.
                                          return array_of(list);
                                        }));
  KAVRO_RETURN_IF_ERROR(bodies.set_body(
      "local_transcription_save_hotword_package",
      [&clock](CommandCall& call) -> Result<OrderedJson> {
        KAVRO_ASSIGN_OR_RETURN(
            Json saved, models::save_hotword_package(call.app.paths(), call.args.value("pkg")));
        // The reply is the package as save_hotword_package returns it.
        return OrderedJson(saved);
      }));
  KAVRO_RETURN_IF_ERROR(bodies.set_body("local_transcription_delete_hotword_package",
                                        [&clock](CommandCall& call) -> Result<OrderedJson> {
                                          // A failed delete returns its error; success answers
                                          // null.
                                          KAVRO_RETURN_IF_ERROR(models::delete_hotword_package(
                                              call.app.paths(), call.args.string("id")));
                                          return OrderedJson(nullptr);
                                        }));
  return Status::Ok();
}

// Runs the stale partial-download cleanup behind the same gate as the download commands, so it
// goes through the same model-download flag.
void remove_stale_model_downloads(AppState& state, const AppPaths& paths) {
  AppStateDownloadGate gate(state);
  models::remove_stale_partial_downloads(paths, models::ModelSources::from_environment(), gate);
}

// The returned installer captures `app` and `clock` by reference, so both must outlive it. Each
// call asks for the "ffmpeg" runtime under "editor".
std::function<Status()> editor_runtime_installer(framework::App& app, const Clock& clock) {
  return [&app, &clock] {
    return models::ensure_runtime_available(download_services(app, clock), "editor", "ffmpeg");
  };
}

}  // namespace kavro::shell
