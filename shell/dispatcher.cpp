// shell/dispatcher.cpp
#include "shell/dispatcher.h"

#include <exception>
#include <memory>
#include <utility>

#include "base/log.h"
#include "live/permissions_panes.h"

namespace kavro::shell {
namespace {

std::string_view state_type_name(StateKind kind) {
  switch (kind) {
    case StateKind::kAppState:
      return "AppState";
    case StateKind::kLiveTranslationManager:
      return "LiveTranslationManager";
    case StateKind::kMeetingDetectorHandle:
      return "MeetingDetectorHandle";
    case StateKind::kZoziZizerAcpState:
      return "ZoziZizerAcpState";
    case StateKind::kDesktopMcpState:
      return "DesktopMcpState";
    case StateKind::kRecordingCardManager:
      return "RecordingCardManager";
    case StateKind::kNone:
      break;
  }
  return "state";
}

// Fills the call's parameters in declaration order from the invocation; the
// first one that cannot be filled is the rejection.
Status fill_params(CommandCall& call, framework::Invocation& invocation) {
  const std::string_view name = call.spec.name;
  for (const ParamSpec& param : call.spec.param_list()) {
    switch (param.kind) {
      case ParamKind::kApp:
        break;
      case ParamKind::kWindow:
        call.window = call.app.window(invocation.window);
        if (call.window == nullptr) {
          return FailedPrecondition("command " + std::string(name) +
                                    ": the calling web view is not a window-backed web view");
        }
        break;
      case ParamKind::kState:
        if (param.state == StateKind::kRecordingCardManager) {
          call.recording_card = call.states.recording_card();
          if (!call.recording_card) {
            return FailedPrecondition("state " + std::string(state_type_name(param.state)) +
                                      " is not registered (key `" + std::string(param.key) +
                                      "` of command `" + std::string(name) + "`)");
          }
        }
        break;
      case ParamKind::kRawRequest:
        call.payload = std::move(invocation.payload);
        call.headers = std::move(invocation.headers);
        break;
      default: {
        Result<ArgValue> value = decode_param(name, param, invocation.payload);
        if (!value.ok()) return value.status();
        call.args.set(param.key, std::move(value).value());
      }
    }
  }
  return Status::Ok();
}

// Fills, runs and answers one known command on the current thread.
void run_command(framework::App& app, AppStates& states, const CommandTable& table, size_t index,
                 framework::Invocation invocation) {
  const CommandSpec& spec = all_commands()[index];
  const framework::ReplyFn reply = framework::once(std::move(invocation.reply));
  CommandCall call(app, states, spec);
  call.window_label = invocation.window;
  if (Status filled = fill_params(call, invocation); !filled.ok()) {
    reply(filled);
    return;
  }
  const DeferredBodyFn* body = table.body(index);
  if (body == nullptr) {
    reply(unavailable_in_this_build(spec.name));
    return;
  }
  try {
    (*body)(std::move(call), reply);
  } catch (const std::exception& e) {
    // A body that throws must still answer, or the page's promise never
    // settles; a body that already answered keeps its answer.
    reply(Error(std::string(spec.name) + ": internal error: " + e.what()));
  }
}

}  // namespace

bool dispatch_command(framework::App& app, AppStates& states, const CommandTable& table,
                      framework::Invocation invocation) {
  const std::optional<size_t> index = command_index(invocation.command);
  if (!index) return false;
  if (all_commands()[*index].runs == Runs::kSync) {
    run_command(app, states, table, *index, std::move(invocation));
    return true;
  }
  auto moved = std::make_shared<framework::Invocation>(std::move(invocation));
  app.async_runtime().post([&app, &states, &table, index = *index, moved] {
    run_command(app, states, table, index, std::move(*moved));
  });
  return true;
}

framework::CommandHandler make_command_handler(framework::App& app, AppStates& states,
                                               const CommandTable& table) {
  return [&app, &states, &table](framework::Invocation invocation) {
    return dispatch_command(app, states, table, std::move(invocation));
  };
}

Status install_dispatcher_bodies(CommandTable& table, const DispatcherServices& services) {
  SubsystemBodies bodies = table.bodies_of(Subsystem::kLive);
  // Answers from the query's task or at the limit, and does not hold the
  // event loop while it waits: held, a calendar service that never answers
  // froze the window for the whole limit, and a quit (Ctrl+Q, the tray's
  // Quit, quit_app) waited behind the read before it could even begin.
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "live_translation_permissions", [services](CommandCall call, framework::ReplyFn reply) {
        live::ask_permission_status(services.permissions, call.app.blocking_pool(),
                                    call.app.async_runtime(), services.permission_limit,
                                    [reply](Result<PermissionStatus> status) {
                                      if (!status.ok()) return reply(status.status());
                                      reply(status->to_json());
                                    });
      }));
  KAVRO_RETURN_IF_ERROR(bodies.set_body(
      "live_translation_open_privacy_pane", [services](CommandCall& call) -> Result<OrderedJson> {
        // Fails when nothing opened, where the settings pane always answers
        // null: on a desktop without a sound settings program the page would
        // otherwise tell the user the settings were opened.
        const Status opened =
            services.opener.open_settings(live::privacy_pane_kind(call.args.string("kind")));
        if (!opened.ok()) {
          logging::log_warn(logging::kRootTarget,
                            "The settings could not be opened: " + opened.message());
          return opened;
        }
        return OrderedJson();
      }));
  return Status::Ok();
}

}  // namespace kavro::shell
