// framework/tray_headless.h
// The tray icon of the headless App: no desktop, the icon's state is kept as a
// record and every change (creation, menu, tooltip, choice) is written to the
// App's journal. click() stands in for the user choosing an item.
//
// Threading: any thread; mu_ guards the record. The menu handler runs on the
// main loop, as with a real tray.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/task_runner.h"
#include "framework/tray.h"

namespace kavro::framework {

class HeadlessTray final : public TrayIcon {
 public:
  using Journal = std::function<void(Json)>;
  // Writes the creation record at once. `main_loop` must outlive the icon.
  HeadlessTray(TrayIconOptions options, TaskRunner& main_loop, Journal journal);

  std::string id() const override { return id_; }
  Status set_menu(TrayMenu menu) override;
  Status set_tooltip(std::string tooltip) override;
  // No desktop to ask: the answer is showing() (Ok), on the main loop.
  void ask_showing(ShowingAnswer answer) override;

  // Chooses an item as the user would: the handler gets its id on the main
  // loop. Fails for an unknown id ("no tray menu item <id>") and for a
  // disabled item ("tray menu item <id> is disabled"), which a user cannot
  // choose.
  Status click(std::string_view item_id);

  // {"id", "tooltip", "menu"} (the menu as tray_menu_to_json writes it).
  Json state() const;

 private:
  const std::string id_;
  const TrayMenuHandler on_menu_;
  TaskRunner& main_loop_;
  const Journal journal_;
  mutable std::mutex mu_;  // guards tooltip_, menu_
  std::string tooltip_;
  TrayMenu menu_;
};

}  // namespace kavro::framework
