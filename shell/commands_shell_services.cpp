// shell/commands_shell_services.cpp
#include "shell/commands_shell_services.h"

#include "shell/blocking_body.h"
#include "shell/diagnostics.h"
#include "shell/log_reading.h"
#include "shell/secondary_windows.h"
#include "shell/window_material.h"
#include "store/storage_reveal_linux.h"

namespace kavro::shell {
Status install_shell_service_bodies(CommandTable& table, ShellServiceDeps deps) {
  // Empty functions are filled in before the lambdas copy them, so every body below calls a set
  // function.
  if (!deps.home) deps.home = home_folder_text;
  if (!deps.revealer) {
    deps.revealer = [](framework::App&) -> std::unique_ptr<storage::FolderRevealer> {
      return std::make_unique<storage::DesktopFolderRevealer>(storage::DesktopRevealOptions{});
    };
  }
  // The members are references, so these pointers point at the caller's clock and effects cell,
  // not into `deps`; they stay valid after `deps` goes, for as long as those objects do.
  const Clock* clock = &deps.clock;
  const WindowEffectsCell* effects = &deps.window_effects;
  // Copied by value into the lambdas that use them.
  auto home = deps.home;
  auto revealer = deps.revealer;
  SubsystemBodies bodies = table.bodies_of(Subsystem::kShell);

  KAVRO_RETURN_IF_ERROR(
      bodies.set_body("diagnostics_prepare_report", [clock, home](CommandCall& call) {
        ReportRequest request{call.args.string("markdown"), call.args.strings("attachments"),
                              call.args.boolean("includeLogs")};
        // `home()` is called on each report, so the home folder is looked up per call rather than
        // once at install.
        return diagnostics_prepare_report(call.app.paths(), *clock, home(), request);
      }));
  KAVRO_RETURN_IF_ERROR(bodies.set_body("diagnostics_read_logs", [](CommandCall& call) {
    // An absent "maxBytes" passes an empty optional to diagnostics_read_logs.
    return diagnostics_read_logs(call.app.paths(), call.args.optional_count("maxBytes"));
  }));
  KAVRO_RETURN_IF_ERROR(bodies.set_body("open_about_window", [](CommandCall& call) {
    return null_or(open_about_window(call.app, call.args.optional_string("title")));
  }));
  KAVRO_RETURN_IF_ERROR(bodies.set_body("open_feedback_window", [](CommandCall& call) {
    return null_or(open_feedback_window(call.app, call.args.optional_string("title")));
  }));
  // Off the main loop: the file manager is asked over D-Bus and may take
  // its time to answer. A failure is answered to the page only.
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "open_logs_folder", on_blocking_pool([revealer](CommandCall& call) {
        // A fresh revealer is made for each call on the pool thread and destroyed when the body
        // returns.
        std::unique_ptr<storage::FolderRevealer> made = revealer(call.app);
        return null_or(open_logs_folder(call.app.paths(), *made));
      })));
  KAVRO_RETURN_IF_ERROR(bodies.set_body("window_effects_mode", [effects](CommandCall&) {
    // The cell is read on each call, so the answer follows its value at that moment.
    return Result<OrderedJson>(OrderedJson(window_effects_mode(*effects)));
  }));
  return Status::Ok();
}

}  // namespace kavro::shell
