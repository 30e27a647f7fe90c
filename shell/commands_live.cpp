// shell/commands_live.cpp
#include "shell/commands_live.h"

#include <future>
#include <memory>

namespace kavro::live_translation {
namespace {

std::string describe_limit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

}  // namespace

Result<shell::PermissionStatus> live_translation_permissions(shell::PermissionService& service,
                                                             TaskRunner& blocking,
                                                             std::chrono::milliseconds limit) {
  auto answer = std::make_shared<std::promise<Result<shell::PermissionStatus>>>();
  std::future<Result<shell::PermissionStatus>> future = answer->get_future();
  blocking.post([&service, answer] { answer->set_value(service.permission_status()); });
  if (future.wait_for(limit) != std::future_status::ready) {
    return Status(StatusCode::kDeadlineExceeded,
                  "sonotap did not report the permission status within " + describe_limit(limit));
  }
  try {
    return future.get();
  } catch (const std::future_error&) {
    // The blocking pool dropped the query without running it (shutting down).
    return Cancelled("the permission query was dropped before it ran");
  }
}

std::string privacy_pane_url(std::string_view kind) {
  if (kind == "microphone") return "settings://sound/input";
  if (kind == "calendar") return "settings://privacy";
  return "settings://sound/output";
}

void live_translation_open_privacy_pane(shell::UrlOpener& opener, std::string_view kind) {
  opener.open_url(privacy_pane_url(kind));
}

}  // namespace kavro::live_translation
