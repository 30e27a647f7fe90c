// framework/core_commands.cpp
#include "framework/core_commands.h"

#include <filesystem>
#include <optional>

#include "base/encoding.h"
#include "framework/app_core.h"

namespace kavro::framework {
namespace {

// The operation of "plugin:<group>|<operation>" when the group matches.
std::optional<std::string> operation(const Invocation& inv, std::string_view group) {
  const std::string prefix = "plugin:" + std::string(group) + "|";
  if (inv.command.rfind(prefix, 0) != 0) return std::nullopt;
  return inv.command.substr(prefix.size());
}

// A member of the argument object; null when the payload is no object or the
// member is missing or null.
const Json* member(const Invocation& inv, std::string_view key) {
  const Json* args = std::get_if<Json>(&inv.payload);
  if (args == nullptr || !args->is_object()) return nullptr;
  auto it = args->find(key);
  if (it == args->end() || it->is_null()) return nullptr;
  return &*it;
}

Status invalid(const Invocation& inv, std::string_view key, const std::string& detail) {
  return InvalidArgument("invalid args `" + std::string(key) + "` for command `" + inv.command +
                         "`: " + detail);
}

Result<std::string> string_arg(const Invocation& inv, std::string_view key) {
  const Json* value = member(inv, key);
  if (value == nullptr) return invalid(inv, key, "missing required key " + std::string(key));
  if (!value->is_string()) {
    return invalid(inv, key,
                   std::string("invalid type: ") + value->type_name() + ", expected a string");
  }
  return value->get<std::string>();
}

void answer(Invocation& inv, const Status& status) {
  if (status.ok()) {
    inv.reply(Json(nullptr));
  } else {
    inv.reply(status);
  }
}

template <typename T>
void answer(Invocation& inv, const Result<T>& result) {
  if (result.ok()) {
    inv.reply(Json(*result));
  } else {
    inv.reply(result.status());
  }
}

class WindowPlugin : public FrameworkPlugin {
 public:
  bool handle(AppCore& app, Invocation& inv) override {
    std::optional<std::string> op = operation(inv, "window");
    if (!op) return false;
    if (*op == "get_all_windows") {
      inv.reply(Json(app.window_labels()));
      return true;
    }
    std::string label = inv.window;
    if (const Json* named = member(inv, "label"); named != nullptr && named->is_string()) {
      label = named->get<std::string>();
    }
    Window* w = app.window(label);
    if (w == nullptr) {
      inv.reply(NotFound("window not found: " + label));
      return true;
    }
    if (*op == "close") return answer(inv, w->close()), true;
    if (*op == "hide") return answer(inv, w->hide()), true;
    if (*op == "minimize") return answer(inv, w->minimize()), true;
    if (*op == "toggle_maximize" || *op == "internal_toggle_maximize") {
      return answer(inv, w->toggle_maximize()), true;
    }
    if (*op == "start_dragging") {
      auto* base = dynamic_cast<WindowBase*>(w);
      return answer(inv, base ? base->start_dragging() : Status::Ok()), true;
    }
    if (*op == "set_title") {
      Result<std::string> title = string_arg(inv, "value");
      return answer(inv, title.ok() ? w->set_title(*title) : title.status()), true;
    }
    if (*op == "title") return answer(inv, w->title()), true;
    if (*op == "is_visible") return answer(inv, w->is_visible()), true;
    if (*op == "is_minimized") return answer(inv, w->is_minimized()), true;
    if (*op == "is_maximized") return answer(inv, w->is_maximized()), true;
    if (*op == "is_focused") return answer(inv, w->is_focused()), true;
    if (*op == "inner_size") {
      Result<WindowSize> size = w->inner_size();
      if (!size.ok()) return inv.reply(size.status()), true;
      inv.reply(Json{{"width", size->width}, {"height", size->height}});
      return true;
    }
    return false;
  }
};

class EventPlugin : public FrameworkPlugin {
 public:
  bool handle(AppCore& app, Invocation& inv) override {
    std::optional<std::string> op = operation(inv, "event");
    if (!op) return false;
    // The bridge keeps each page's listeners in the page itself.
    if (*op == "listen" || *op == "unlisten") return inv.reply(Json(nullptr)), true;
    if (*op != "emit" && *op != "emit_to") return false;
    Result<std::string> event = string_arg(inv, "event");
    if (!event.ok()) return inv.reply(event.status()), true;
    const Json* payload = member(inv, "payload");
    const Json body = payload ? *payload : Json(nullptr);
    if (*op == "emit") {
      app.emit(*event, body);
      return inv.reply(Json(nullptr)), true;
    }
    const Json* target = member(inv, "target");
    std::string label;
    if (target != nullptr && target->is_string()) label = target->get<std::string>();
    if (target != nullptr && target->is_object() && target->contains("label") &&
        (*target)["label"].is_string()) {
      label = (*target)["label"].get<std::string>();
    }
    if (label.empty()) return inv.reply(invalid(inv, "target", "expected a window label")), true;
    if (Window* w = app.window(label)) w->emit(*event, body);
    inv.reply(Json(nullptr));
    return true;
  }
};

class OpenerPlugin : public FrameworkPlugin {
 public:
  bool handle(AppCore& app, Invocation& inv) override {
    std::optional<std::string> op = operation(inv, "opener");
    if (!op) return false;
    const bool with_program = member(inv, "with") != nullptr;
    if (*op == "open_url") {
      Result<std::string> url = string_arg(inv, "url");
      if (!url.ok()) return inv.reply(url.status()), true;
      // A scope entry names no program, so it never covers one.
      if (with_program || !app.access().url_allowed(*url)) {
        return inv.reply(Status(StatusCode::kPermissionDenied, "Not allowed to open url " + *url)),
               true;
      }
      return answer(inv, app.open_url(*url)), true;
    }
    if (*op == "open_path") {
      Result<std::string> path = string_arg(inv, "path");
      if (!path.ok()) return inv.reply(path.status()), true;
      if (with_program || !app.access().path_allowed(*path)) {
        return inv.reply(
                   Status(StatusCode::kPermissionDenied, "Not allowed to open path " + *path)),
               true;
      }
      return answer(inv, app.open_url(file_url(*path))), true;
    }
    if (*op == "reveal_item_in_dir") {
      std::string path;
      if (const Json* paths = member(inv, "paths");
          paths && paths->is_array() && !paths->empty() && (*paths)[0].is_string()) {
        path = (*paths)[0].get<std::string>();
      } else {
        Result<std::string> one = string_arg(inv, "path");
        if (!one.ok()) return inv.reply(one.status()), true;
        path = *one;
      }
      const std::filesystem::path item(path);
      if (!item.is_absolute() || !std::filesystem::exists(item)) {
        return inv.reply(NotFound("cannot reveal " + path + ": no such file or folder")), true;
      }
      return answer(inv, app.open_url(file_url(item.parent_path().string()))), true;
    }
    return false;
  }
};

class ProcessPlugin : public FrameworkPlugin {
 public:
  bool handle(AppCore& app, Invocation& inv) override {
    if (inv.command != "plugin:process|restart") return false;
    inv.reply(Json(nullptr));
    app.restart();
    return true;
  }
};

class DialogPlugin : public FrameworkPlugin {
 public:
  bool handle(AppCore& app, Invocation& inv) override {
    std::optional<std::string> op = operation(inv, "dialog");
    if (!op || (*op != "open" && *op != "save" && *op != "message")) return false;
    DialogRequest request;
    const Json* options = member(inv, "options");
    const auto option = [&](const char* key) -> std::string {
      if (options == nullptr || !options->is_object()) return "";
      auto it = options->find(key);
      return it != options->end() && it->is_string() ? it->get<std::string>() : "";
    };
    bool multiple = false;
    if (*op == "message") {
      Result<std::string> message = string_arg(inv, "message");
      if (!message.ok()) return inv.reply(message.status()), true;
      // Only a plain message box exists here: a question would need a choice.
      const Json* buttons = member(inv, "buttons");
      if (buttons != nullptr && !(buttons->is_string() && *buttons == "Ok")) {
        return inv.reply(FailedPrecondition(inv.command + ": question dialogs are not available")),
               true;
      }
      request.kind = DialogRequest::Kind::kMessage;
      request.message = *message;
      if (const Json* title = member(inv, "title"); title && title->is_string()) {
        request.title = title->get<std::string>();
      }
    } else {
      request.kind =
          *op == "save" ? DialogRequest::Kind::kSaveFile : DialogRequest::Kind::kOpenFile;
      if (*op == "open" && options && options->value("directory", false) == true) {
        request.kind = DialogRequest::Kind::kOpenFolder;
      }
      multiple = *op == "open" && options && options->value("multiple", false) == true;
      request.title = option("title");
      request.default_path = option("defaultPath");
    }
    const bool is_message = request.kind == DialogRequest::Kind::kMessage;
    ReplyFn reply = inv.reply;
    app.show_dialog(request, [reply, is_message, multiple](std::optional<std::string> chosen) {
      if (is_message) return reply(Json(true));
      if (!chosen) return reply(Json(nullptr));
      reply(multiple ? Json::array({*chosen}) : Json(*chosen));
    });
    return true;
  }
};

}  // namespace

std::string file_url(const std::string& absolute_path) {
  return "file://" + percent_encode_path(absolute_path);
}

std::vector<std::shared_ptr<FrameworkPlugin>> core_plugins() {
  return {std::make_shared<WindowPlugin>(), std::make_shared<EventPlugin>(),
          std::make_shared<OpenerPlugin>(), std::make_shared<ProcessPlugin>(),
          std::make_shared<DialogPlugin>()};
}

}  // namespace kavro::framework
