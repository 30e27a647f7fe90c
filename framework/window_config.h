// framework/window_config.h
// The definition of one window: what the realisation needs to create it. Plain
// data, copied freely.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kavro::framework {

class Window;

struct WindowConfig {
  std::string label;                // "main", "about", ...
  std::string page = "index.html";  // page of the app scheme, with its query if any
  std::string title = " ";
  int width = 800;
  int height = 600;
  std::optional<int> min_width;
  std::optional<int> min_height;
  bool resizable = true;
  bool visible = true;  // shown when created
  bool focused = true;  // takes the focus when created
  bool file_drop = true;
  bool decorated = false;   // the desktop's title bar; the page draws its own otherwise
  bool minimizable = true;  // offers a minimise button
  bool maximizable = true;  // offers a maximise button
  // Centred on its monitor's work area when first shown (otherwise the
  // desktop, or set_position(), places it).
  bool centered = false;
  // Runs on the main thread each time the page in the window has finished
  // loading (the first load and every reload).
  std::function<void(Window&)> on_page_loaded;
};

}  // namespace kavro::framework
