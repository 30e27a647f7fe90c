// framework/tray.cpp
#include "framework/tray.h"

#include <set>

namespace kavro::framework {

Json tray_menu_to_json(const TrayMenu& menu) {
  Json out = Json::array();
  for (const TrayMenuItem& item : menu) {
    if (item.kind == TrayMenuItem::Kind::kSeparator) {
      out.push_back(Json{{"separator", true}});
    } else {
      out.push_back(Json{{"id", item.id}, {"label", item.label}, {"enabled", item.enabled}});
    }
  }
  return out;
}

Status check_tray_menu(const TrayMenu& menu) {
  std::set<std::string> seen;
  for (const TrayMenuItem& item : menu) {
    if (item.kind == TrayMenuItem::Kind::kSeparator) continue;
    if (item.id.empty()) return InvalidArgument("tray menu item without an id: " + item.label);
    if (!seen.insert(item.id).second) {
      return InvalidArgument("tray menu item id used twice: " + item.id);
    }
  }
  return Status::Ok();
}

}  // namespace kavro::framework
