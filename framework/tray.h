// framework/tray.h
// A status icon in the desktop's tray with a flat menu, as the core describes
// it: an id, an image, a tooltip, menu items (id, label, enabled) and
// separators, and a handler for the user's menu choices. The App creates and
// keeps each icon for the rest of the process (App::create_tray); the
// realisations are a StatusNotifierItem with a dbusmenu menu on the D-Bus
// session bus (framework/tray_sni.h) and a journal for the headless App
// (framework/tray_headless.h).
//
// Threading: TrayIcon methods may be called from any thread. The menu handler
// always runs on the App's main loop.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/status.h"

namespace kavro::framework {

// Straight (not premultiplied) RGBA pixels, row by row, 4 bytes a pixel.
struct TrayImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
  bool valid() const {
    return width > 0 && height > 0 && rgba.size() == static_cast<size_t>(width) * height * 4;
  }
};

struct TrayMenuItem {
  enum class Kind : uint8_t { kItem, kSeparator };
  Kind kind = Kind::kItem;
  std::string id;  // items only; unique within a menu
  std::string label;
  bool enabled = true;

  static TrayMenuItem item(std::string id, std::string label, bool enabled) {
    return {Kind::kItem, std::move(id), std::move(label), enabled};
  }
  static TrayMenuItem separator() { return {Kind::kSeparator, "", "", false}; }
  friend bool operator==(const TrayMenuItem&, const TrayMenuItem&) = default;
};

using TrayMenu = std::vector<TrayMenuItem>;

// [{"id":..,"label":..,"enabled":..}, {"separator":true}, ...] for journals
// and tests.
Json tray_menu_to_json(const TrayMenu& menu);
// Ok when every item has a non-empty id that no other item of the menu has.
Status check_tray_menu(const TrayMenu& menu);

// Receives the id of the chosen item, on the main loop.
using TrayMenuHandler = std::function<void(const std::string& item_id)>;

struct TrayIconOptions {
  std::string id;       // unique among the App's icons
  std::string title;    // the application's name, for the host's lists
  TrayImage icon;       // full colour
  std::string tooltip;  // the text shown when the pointer rests on the icon
  TrayMenu menu;
  bool menu_on_left_click = true;  // a primary click opens the menu too
  TrayMenuHandler on_menu;
};

// What the desktop said when asked whether it shows an icon: Ok, or why not.
using ShowingAnswer = std::function<void(Status shown)>;

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual std::string id() const = 0;
  // Replaces the whole menu. Choices made in the old menu still reach the
  // handler by their item ids.
  virtual Status set_menu(TrayMenu menu) = 0;
  virtual Status set_tooltip(std::string tooltip) = 0;
  // Ok while the desktop shows the icon; otherwise why it does not (such as
  // "no StatusNotifierWatcher on the session bus"). The icon stays, and
  // shows once a tray host starts or comes back. What the desktop last said,
  // at once: a host that ends without a word is still taken for showing it.
  virtual Status showing() const { return Status::Ok(); }
  // Asks the desktop now whether it shows the icon, and returns at once:
  // `answer` gets Ok, or why not, later on the App's main loop (never within
  // this call), once. A desktop that has not answered within the icon's limit
  // counts as not showing it ("... did not answer within <n> ms"). An icon
  // destroyed before the answer came drops it: `answer` never runs.
  virtual void ask_showing(ShowingAnswer answer) = 0;
};

}  // namespace kavro::framework
