// framework/tray_headless.cpp
#include "framework/tray_headless.h"

namespace kavro::framework {

HeadlessTray::HeadlessTray(TrayIconOptions options, TaskRunner& main_loop, Journal journal)
    : id_(std::move(options.id)),
      on_menu_(std::move(options.on_menu)),
      main_loop_(main_loop),
      journal_(std::move(journal)),
      tooltip_(std::move(options.tooltip)),
      menu_(std::move(options.menu)) {
  // The record reads tooltip_ and menu_ rather than options, because those two were already moved
  // into the members above. Title, menu_on_left_click and icon were never moved, so options still
  // holds them.
  journal_({{"op", "tray"},
            {"tray", id_},
            {"action", "create"},
            {"title", options.title},
            {"tooltip", tooltip_},
            {"menu", tray_menu_to_json(menu_)},
            {"menu_on_left_click", options.menu_on_left_click},
            {"icon", {{"width", options.icon.width}, {"height", options.icon.height}}}});
}

Status HeadlessTray::set_menu(TrayMenu menu) {
  KAVRO_RETURN_IF_ERROR(check_tray_menu(menu));
  // The menu is checked and listed before the lock is taken. A refused menu therefore changes
  // nothing, the lock covers only the swap, and the journal is written after the lock is released.
  Json listed = tray_menu_to_json(menu);
  {
    std::lock_guard lock(mu_);
    menu_ = std::move(menu);
  }
  journal_({{"op", "tray"}, {"tray", id_}, {"action", "set_menu"}, {"menu", std::move(listed)}});
  return Status::Ok();
}

Status HeadlessTray::set_tooltip(std::string tooltip) {
  // Copied before the move, because the journal line written outside the lock still needs the
  // text.
  const std::string text = tooltip;
  {
    std::lock_guard lock(mu_);
    tooltip_ = std::move(tooltip);
  }
  journal_({{"op", "tray"}, {"tray", id_}, {"action", "set_tooltip"}, {"tooltip", text}});
  return Status::Ok();
}

void HeadlessTray::ask_showing(ShowingAnswer answer) {
  main_loop_.post([answer = std::move(answer), shown = showing()] { answer(shown); });
}

Status HeadlessTray::click(std::string_view item_id) {
  bool found = false;
  bool enabled = false;
  {
    // Only the two flags are read under the lock; the journal and the post both happen after it is
    // released. The loop has no break, so when several entries match, the last one decides.
    std::lock_guard lock(mu_);
    for (const TrayMenuItem& item : menu_) {
      if (item.kind == TrayMenuItem::Kind::kItem && item.id == item_id) {
        found = true;
        enabled = item.enabled;
      }
    }
  }
  const std::string id(item_id);
  if (!found) return NotFound("no tray menu item " + id);
  if (!enabled) return FailedPrecondition("tray menu item " + id + " is disabled");
  journal_({{"op", "tray"}, {"tray", id_}, {"action", "click"}, {"item", id}});
  // The handler is copied into the task and runs later on the main loop, after click() has already
  // returned Ok.
  if (on_menu_) main_loop_.post([handler = on_menu_, id] { handler(id); });
  return Status::Ok();
}

Json HeadlessTray::state() const {
  // Locked because set_menu and set_tooltip may change tooltip_ and menu_ from another thread.
  std::lock_guard lock(mu_);
  return Json{{"id", id_}, {"tooltip", tooltip_}, {"menu", tray_menu_to_json(menu_)}};
}

}  // namespace kavro::framework
