// manifest/capability.cpp
// The resolved access table: one row per allowed framework command, grouped
// by the grant that brings it. Every command not listed here is refused.
#include "manifest/capability.h"

namespace kavro::manifest {
namespace {

using enum Grant;

constexpr FrameworkCommandRow kRows[] = {
    // The core's default set: application (8).
    {"plugin:app|bundle_type", kCoreDefault},
    {"plugin:app|identifier", kCoreDefault},
    {"plugin:app|name", kCoreDefault},
    {"plugin:app|version", kCoreDefault},
    {"plugin:app|framework_version", kCoreDefault},
    {"plugin:app|register_listener", kCoreDefault},
    {"plugin:app|remove_listener", kCoreDefault},
    {"plugin:app|supports_multiple_windows", kCoreDefault},
    // Events (4).
    {"plugin:event|listen", kCoreDefault},
    {"plugin:event|unlisten", kCoreDefault},
    {"plugin:event|emit", kCoreDefault},
    {"plugin:event|emit_to", kCoreDefault},
    // Images (5).
    {"plugin:image|new", kCoreDefault},
    {"plugin:image|from_bytes", kCoreDefault},
    {"plugin:image|from_path", kCoreDefault},
    {"plugin:image|rgba", kCoreDefault},
    {"plugin:image|size", kCoreDefault},
    // Menus (22).
    {"plugin:menu|new", kCoreDefault},
    {"plugin:menu|create_default", kCoreDefault},
    {"plugin:menu|append", kCoreDefault},
    {"plugin:menu|prepend", kCoreDefault},
    {"plugin:menu|insert", kCoreDefault},
    {"plugin:menu|remove", kCoreDefault},
    {"plugin:menu|remove_at", kCoreDefault},
    {"plugin:menu|items", kCoreDefault},
    {"plugin:menu|get", kCoreDefault},
    {"plugin:menu|popup", kCoreDefault},
    {"plugin:menu|set_as_app_menu", kCoreDefault},
    {"plugin:menu|set_as_window_menu", kCoreDefault},
    {"plugin:menu|set_as_windows_menu_for_app", kCoreDefault},
    {"plugin:menu|set_as_help_menu_for_app", kCoreDefault},
    {"plugin:menu|text", kCoreDefault},
    {"plugin:menu|set_text", kCoreDefault},
    {"plugin:menu|is_enabled", kCoreDefault},
    {"plugin:menu|set_enabled", kCoreDefault},
    {"plugin:menu|set_accelerator", kCoreDefault},
    {"plugin:menu|is_checked", kCoreDefault},
    {"plugin:menu|set_checked", kCoreDefault},
    {"plugin:menu|set_icon", kCoreDefault},
    // Paths (8).
    {"plugin:path|basename", kCoreDefault},
    {"plugin:path|dirname", kCoreDefault},
    {"plugin:path|extname", kCoreDefault},
    {"plugin:path|is_absolute", kCoreDefault},
    {"plugin:path|join", kCoreDefault},
    {"plugin:path|normalize", kCoreDefault},
    {"plugin:path|resolve", kCoreDefault},
    {"plugin:path|resolve_directory", kCoreDefault},
    // Resources (1).
    {"plugin:resources|close", kCoreDefault},
    // Tray (12).
    {"plugin:tray|new", kCoreDefault},
    {"plugin:tray|get_by_id", kCoreDefault},
    {"plugin:tray|remove_by_id", kCoreDefault},
    {"plugin:tray|set_icon", kCoreDefault},
    {"plugin:tray|set_icon_as_template", kCoreDefault},
    {"plugin:tray|set_icon_with_as_template", kCoreDefault},
    {"plugin:tray|set_menu", kCoreDefault},
    {"plugin:tray|set_show_menu_on_left_click", kCoreDefault},
    {"plugin:tray|set_temp_dir_path", kCoreDefault},
    {"plugin:tray|set_title", kCoreDefault},
    {"plugin:tray|set_tooltip", kCoreDefault},
    {"plugin:tray|set_visible", kCoreDefault},
    // Web views (4).
    {"plugin:webview|get_all_webviews", kCoreDefault},
    {"plugin:webview|internal_toggle_devtools", kCoreDefault},
    {"plugin:webview|webview_position", kCoreDefault},
    {"plugin:webview|webview_size", kCoreDefault},
    // Windows: the core's default set (28).
    {"plugin:window|activity_name", kCoreDefault},
    {"plugin:window|available_monitors", kCoreDefault},
    {"plugin:window|current_monitor", kCoreDefault},
    {"plugin:window|cursor_position", kCoreDefault},
    {"plugin:window|get_all_windows", kCoreDefault},
    {"plugin:window|inner_position", kCoreDefault},
    {"plugin:window|inner_size", kCoreDefault},
    {"plugin:window|internal_toggle_maximize", kCoreDefault},
    {"plugin:window|is_always_on_top", kCoreDefault},
    {"plugin:window|is_closable", kCoreDefault},
    {"plugin:window|is_decorated", kCoreDefault},
    {"plugin:window|is_enabled", kCoreDefault},
    {"plugin:window|is_focused", kCoreDefault},
    {"plugin:window|is_fullscreen", kCoreDefault},
    {"plugin:window|is_maximizable", kCoreDefault},
    {"plugin:window|is_maximized", kCoreDefault},
    {"plugin:window|is_minimizable", kCoreDefault},
    {"plugin:window|is_minimized", kCoreDefault},
    {"plugin:window|is_resizable", kCoreDefault},
    {"plugin:window|is_visible", kCoreDefault},
    {"plugin:window|monitor_from_point", kCoreDefault},
    {"plugin:window|outer_position", kCoreDefault},
    {"plugin:window|outer_size", kCoreDefault},
    {"plugin:window|primary_monitor", kCoreDefault},
    {"plugin:window|scale_factor", kCoreDefault},
    {"plugin:window|scene_identifier", kCoreDefault},
    {"plugin:window|theme", kCoreDefault},
    {"plugin:window|title", kCoreDefault},
    // Windows: granted one by one (7).
    {"plugin:window|close", kWindowExtra},
    {"plugin:window|hide", kWindowExtra},
    {"plugin:window|minimize", kWindowExtra},
    {"plugin:window|set_theme", kWindowExtra},
    {"plugin:window|set_title", kWindowExtra},
    {"plugin:window|start_dragging", kWindowExtra},
    {"plugin:window|toggle_maximize", kWindowExtra},
    // Dialogs (3); questions and confirmations go through message.
    {"plugin:dialog|message", kDialog},
    {"plugin:dialog|open", kDialog},
    {"plugin:dialog|save", kDialog},
    // Opener (2), and opening by path inside the openable folders (1).
    {"plugin:opener|open_url", kOpenerDefault},
    {"plugin:opener|reveal_item_in_dir", kOpenerDefault},
    {"plugin:opener|open_path", kOpenerFolders},
    // Process (1).
    {"plugin:process|restart", kProcessRestart},
    // Updater (4).
    {"plugin:updater|check", kUpdater},
    {"plugin:updater|download", kUpdater},
    {"plugin:updater|install", kUpdater},
    {"plugin:updater|download_and_install", kUpdater},
    // Log (1).
    {"plugin:log|log", kLogDefault},
};

}  // namespace

std::span<const FrameworkCommandRow> allowed_framework_commands() { return kRows; }

}  // namespace kavro::manifest
