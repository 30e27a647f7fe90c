// live/permissions_panes.cpp
#include "live/permissions_panes.h"

#include <future>
#include <memory>

namespace kavro::live {
namespace {

std::string describe_limit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

}  // namespace

std::string privacy_pane_url(std::string_view kind) {
  if (kind == "microphone") return "settings://sound/input";
  if (kind == "calendar") return "settings://privacy";
  return "settings://sound/output";
}

void open_privacy_pane(const std::function<void(const std::string&)>& open_url,
                       std::string_view kind) {
  if (open_url) open_url(privacy_pane_url(kind));
}

void open_privacy_pane(LiveServices& services, std::string_view kind) {
  open_privacy_pane(services.open_url, kind);
}

Result<PermissionStatus> live_translation_permissions(PermissionService& service,
                                                      TaskRunner& blocking,
                                                      std::chrono::milliseconds limit) {
  auto answer = std::make_shared<std::promise<Result<PermissionStatus>>>();
  std::future<Result<PermissionStatus>> future = answer->get_future();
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

Result<PermissionStatus> live_translation_request_permission(
    PermissionService& service, const std::function<int()>& request_microphone_access,
    const std::function<void(const std::string&)>& open_url, std::string_view kind) {
  if (kind == "systemAudio") {
    KAVRO_ASSIGN_OR_RETURN(PermissionStatus status, service.request_system_audio());
    if (status.system_audio != "granted") open_privacy_pane(open_url, "screen");
    return status;
  }
  if (kind == "microphone") {
    if (request_microphone_access) (void)request_microphone_access();
    return service.permission_status();
  }
  if (kind == "calendar") {
    service.request_calendar_permission();
    return service.permission_status();
  }
  return InvalidArgument("permission kind must be microphone, systemAudio or calendar");
}

OrderedJson live_translation_audio_devices() {
  OrderedJson j;
  j["defaultInput"] = nullptr;
  j["defaultOutput"] = nullptr;
  j["inputs"] = OrderedJson::array();
  j["outputs"] = OrderedJson::array();
  return j;
}

}  // namespace kavro::live
