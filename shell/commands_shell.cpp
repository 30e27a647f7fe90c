// shell/commands_shell.cpp
#include "shell/commands_shell.h"

#include "shell/app_info.h"
#include "shell/main_window.h"

namespace kavro::shell {

// Registers four bodies under the shell subsystem in turn; the first set_body that fails returns
// its status at once, and the bodies after it stay unregistered.
Status install_shell_bodies(CommandTable& table) {
  SubsystemBodies bodies = table.bodies_of(Subsystem::kShell);
  KAVRO_RETURN_IF_ERROR(bodies.set_body("get_app_info", [](CommandCall& call) {
    return Result<OrderedJson>(get_app_info(call.app));
  }));
  KAVRO_RETURN_IF_ERROR(bodies.set_body("live_translation_show_main", [](CommandCall& call) {
    return Result<OrderedJson>(live_translation_show_main(call.app));
  }));
  KAVRO_RETURN_IF_ERROR(bodies.set_body("set_compact_window_mode", [](CommandCall& call) {
    return Result<OrderedJson>(set_compact_window_mode(call.app, call.args.boolean("active")));
  }));
  KAVRO_RETURN_IF_ERROR(bodies.set_body("quit_app", [](CommandCall& call) -> Result<OrderedJson> {
    // Any id in the live slot refuses the quit before anything is posted, so the App keeps running
    // and the page gets the precondition failure.
    if (call.states.live_translation().active_session_id()) {
      return FailedPrecondition("Stop the live recording before quitting");
    }
    // The posted task captures only the App by reference, not the call, so the App must still be
    // alive when the loop reaches it.
    framework::App& app = call.app;
    // After the answer has left: the exit ends the loop that carries it.
    app.main_loop().post([&app] { app.exit(0); });
    // The page is answered null now; the exit runs later, when the main loop picks up the posted
    // task.
    return OrderedJson(nullptr);
  }));
  return Status::Ok();
}

}  // namespace kavro::shell
