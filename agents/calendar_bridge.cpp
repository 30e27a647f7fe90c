// agents/calendar_bridge.cpp
#include "agents/calendar_bridge.h"

#include <utility>

#include "agents/calendar/desktop_calendars.h"
#include "agents/calendar/eds_calendar_store.h"
#include "agents/todos.h"
#include "base/hashing.h"
#include "base/log.h"
#include "base/rfc3339.h"
#include "store/record_store.h"
#include "store/unicode_space.h"
#include "store/vault_mirror.h"

namespace kavro::agents {
namespace {

using calendar::CalendarStore;

// The name space of the to-do events' UIDs (a random UUID of our own).
constexpr unsigned char kTodoEventNamespace[16] = {0x66, 0xc7, 0x6e, 0x44, 0xd6, 0x87, 0x4d, 0x3d,
                                                   0xb9, 0xe8, 0xfa, 0x17, 0x8f, 0xa5, 0xfc, 0xc3};

// The user-facing texts save_todo_event returns: access denied, access restricted by system
// policy, and no writable calendar.
constexpr char kDeniedText[] =
    "系统日历权限已被拒绝，请在 系统设置 → 隐私与安全性 → 日历 中允许 Kavro";
constexpr char kRestrictedText[] = "日历访问被系统策略限制";
constexpr char kNoWritableCalendarText[] =
    "日历中没有任何可写入的日历，请先在 日历 App 中添加账户或日历";

// Both log helpers write under the root target with a "[calendar] " prefix, so these lines can be
// told apart.
void log_calendar_info(const std::string& message) {
  logging::log_info(logging::kRootTarget, "[calendar] " + message);
}
void log_calendar_error(const std::string& message) {
  logging::log_error(logging::kRootTarget, "[calendar] " + message);
}

// The user-facing text of an authorisation failure.
std::string authorization_failure_text(const Status& failure) {
  // The denied code is checked first. A restricted failure is recognised only by an exact match on
  // its message, and any other failure keeps the store's own message after a fixed prefix.
  if (failure.code() == StatusCode::kPermissionDenied) return kDeniedText;
  if (failure.message() == calendar::kAuthorizationRestrictedText) return kRestrictedText;
  return "无法获取日历权限：" + failure.message();
}

}  // namespace

// An empty override counts as unset, so an exported but empty variable falls back to the app data
// folder. A failure to find that folder is returned as is.
Result<std::filesystem::path> calendar_root(const AppPaths& paths, const char* override_dir) {
  if (override_dir != nullptr && override_dir[0] != '\0')
    return std::filesystem::path(override_dir);
  KAVRO_ASSIGN_OR_RETURN(std::filesystem::path data, paths.app_data_dir());
  return data / "calendars";
}

Result<std::unique_ptr<calendar::CalendarStoreBuilder>> desktop_calendars(
    const AppPaths& paths, const char* override_dir, calendar::EdsPresence& presence,
    const Clock& clock) {
  std::optional<std::filesystem::path> forced;
  if (override_dir != nullptr && override_dir[0] != '\0') forced = override_dir;
  // The fallback is always the app-data folder, computed even when `forced` is set. A failing
  // app_data_dir therefore fails this call even with an override.
  KAVRO_ASSIGN_OR_RETURN(std::filesystem::path fallback, calendar_root(paths, nullptr));
  return std::unique_ptr<calendar::CalendarStoreBuilder>(
      std::make_unique<calendar::DesktopCalendars>(std::move(forced), std::move(fallback),
                                                   calendar::session_bus_address(), presence,
                                                   clock));
}

std::string todo_event_uid(std::string_view todo_id) {
  // The hashed name is the 16 namespace bytes followed by the to-do id's bytes. The same id
  // therefore always gives the same UID, in every store.
  std::string name(reinterpret_cast<const char*>(kTodoEventNamespace), sizeof(kTodoEventNamespace));
  name.append(todo_id);
  std::string bytes = sha1(name).substr(0, 16);
  // Only the high nibble of byte 6 changes: 0x3a becomes 0x5a, so the UID's 13th hex digit is
  // always 5. Byte 8's top two bits become 10, making the 17th digit 8, 9, a or b.
  bytes[6] = static_cast<char>((bytes[6] & 0x0f) | 0x50);  // version 5
  bytes[8] = static_cast<char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, so the 16 bytes become 8-4-4-4-12 hex digits: 36
    // characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    const auto byte = static_cast<unsigned char>(bytes[i]);
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0f]);
  }
  return out;
}

Status check_calendar_confirmation(bool confirmed) {
  if (confirmed) return Status::Ok();
  return FailedPrecondition("Calendar events can only be created after explicit confirmation");
}

Result<Json> todo_add_to_calendar(const CalendarContext& context, const CalendarRequest& request,
                                  bool confirmed) {
  // Confirmation is checked before the to-do is read or any store is connected.
  KAVRO_RETURN_IF_ERROR(check_calendar_confirmation(confirmed));
  return add_todo_to_system_calendar(context, request);
}

Result<calendar::CalendarEvent> todo_calendar_event(const AppPaths& paths,
                                                    const CalendarRequest& request) {
  // An error from the record store is returned as is. No stored to-do means the request's own
  // title and source are used instead.
  KAVRO_ASSIGN_OR_RETURN(std::optional<Json> todo,
                         store::get_store_value(paths, kTodoStore, request.todo_id));
  std::string title;
  std::optional<std::string> source;
  if (todo) {
    // A stored to-do must have a non-blank string title even when the request carries one: the
    // stored record wins. The stored title is trimmed, but the stored source is kept as stored.
    const Json* stored_title =
        todo->is_object() && todo->contains("title") ? &(*todo)["title"] : nullptr;
    if (stored_title == nullptr || !stored_title->is_string() ||
        store::is_blank(stored_title->get_ref<const std::string&>())) {
      return InvalidArgument("Todo title is required");
    }
    title = std::string(store::trim_space(stored_title->get_ref<const std::string&>()));
    if (todo->is_object() && todo->contains("sourceTitle")) {
      const Json& stored_source = (*todo)["sourceTitle"];
      if (stored_source.is_string() &&
          !store::is_blank(stored_source.get_ref<const std::string&>())) {
        source = stored_source.get<std::string>();
      }
    }
  } else {
    if (store::is_blank(request.title)) return InvalidArgument("Todo title is required");
    title = std::string(store::trim_space(request.title));
    if (request.source_title && !store::is_blank(*request.source_title)) {
      source = std::string(store::trim_space(*request.source_title));
    }
  }

  // Times are compared as instants, so offsets do not matter: 10:00 at +08:00 equals 02:00 UTC,
  // and an end equal to the start is refused.
  Result<Rfc3339Time> start = parse_rfc3339(request.start_at);
  if (!start.ok()) return InvalidArgument("Calendar start time must be an ISO-8601 timestamp");
  Result<Rfc3339Time> end = parse_rfc3339(request.end_at);
  if (!end.ok()) return InvalidArgument("Calendar end time must be an ISO-8601 timestamp");
  if (!(start->instant < end->instant)) {
    return InvalidArgument("Calendar end time must be later than start time");
  }

  calendar::CalendarEvent event;
  event.title = title;
  // Notes are written only when there is a source: a fixed first line, then the source after a
  // second fixed label.
  if (source) event.notes = "来自 Kavro 待办\n来源：" + *source;
  event.start_date = start->instant;
  event.end_date = end->instant;
  // Because the UID comes from the to-do id, adding the same to-do again replaces its event
  // instead of making a second one.
  event.uid = todo_event_uid(request.todo_id);
  return event;
}

Result<SavedTodoEvent> save_todo_event(calendar::CalendarStoreBuilder& calendars,
                                       calendar::CalendarEvent event) {
  // Each save connects a fresh store. The status is logged before authorize, so the log shows the
  // access the store had before this call asked.
  const std::unique_ptr<CalendarStore> store = calendars.connect();
  log_calendar_info("Calendar store " + store->name() + ": authorization status " +
                    calendar::auth_status_name(store->authorization_status()));
  Result<calendar::FullAccessToken> token = store->authorize();
  if (!token.ok()) {
    log_calendar_error("Calendar store " + store->name() +
                       ": authorization failed: " + token.error());
    return FailedPrecondition(authorization_failure_text(token.status()));
  }

  // The store's default calendar is preferred. Otherwise the first calendar in lists() order that
  // allows modifications is used, and if none does, the call fails.
  std::optional<calendar::Calendar> chosen = store->default_calendar(*token);
  if (!chosen) {
    for (const calendar::Calendar& cal : store->lists()) {
      if (cal.allows_modifications) {
        chosen = cal;
        break;
      }
    }
    if (!chosen) return FailedPrecondition(kNoWritableCalendarText);
    log_calendar_info("no default calendar configured, falling back to: " + chosen->title);
  }

  // Setting calendar_id makes the store write into the chosen calendar. folder_of returns a path
  // only for folder stores, and that decides the destination's kind.
  event.calendar_id = chosen->identifier;
  const std::optional<std::filesystem::path> folder = store->folder_of(*chosen);
  log_calendar_info(folder ? "saving into the iCalendar folder " + folder->string()
                           : "saving into the desktop calendar " + chosen->title);
  Result<std::string> saved = store->save(*token, event);
  // The store's text is kept after a user-facing prefix.
  if (!saved.ok()) return Error("保存日历事件失败：" + saved.error());
  log_calendar_info("event saved: " + *saved);
  return SavedTodoEvent{*saved, folder ? Json{{"kind", "folder"}, {"path", folder->string()}}
                                       : Json{{"kind", "calendar"}, {"title", chosen->title}}};
}

Result<Json> record_todo_event(const AppPaths& paths, const Clock& clock,
                               const CalendarRequest& request, const SavedTodoEvent& saved) {
  Json patch = Json::object();
  patch["calendarEventId"] = saved.event_id;
  patch["calendarAddedAt"] = store::now(clock);
  patch["calendarStartAt"] = request.start_at;
  patch["calendarEndAt"] = request.end_at;
  patch["updatedAt"] = store::now(clock);
  KAVRO_ASSIGN_OR_RETURN(std::optional<Json> updated,
                         store::update_store_value(paths, kTodoStore, request.todo_id, patch));
  Json answer;
  // When no to-do has that id, nothing is stored and the answer is the patch plus the id.
  // Otherwise the vault sync result is ignored, because the event is already written.
  if (!updated) {
    patch["id"] = request.todo_id;
    answer = std::move(patch);
  } else {
    (void)vault::sync_task(paths, *updated, clock);  // logged; the event is added
    answer = std::move(*updated);
  }
  // The destination goes only into the answer; the stored record never holds it.
  if (answer.is_object()) answer["calendarDestination"] = saved.destination;
  return answer;
}

// The event is saved before the to-do is patched, so a patch failure leaves the event in the
// calendar. Running the call again replaces that event through its UID.
Result<Json> add_todo_to_system_calendar(const CalendarContext& context,
                                         const CalendarRequest& request) {
  KAVRO_ASSIGN_OR_RETURN(calendar::CalendarEvent event,
                         todo_calendar_event(context.paths, request));
  KAVRO_ASSIGN_OR_RETURN(SavedTodoEvent saved,
                         save_todo_event(context.calendars, std::move(event)));
  return record_todo_event(context.paths, context.clock, request, saved);
}

void request_calendar_permission(calendar::CalendarStoreBuilder& calendars) {
  // The token is discarded: this call only makes the store ask, and a refusal is logged, not
  // returned.
  Result<calendar::FullAccessToken> token = calendars.connect()->authorize();
  if (!token.ok()) log_calendar_error("onboarding authorization failed: " + token.error());
}

int calendar_authorization_status(calendar::CalendarStoreBuilder& calendars) {
  // The enum's value is passed on unchanged as the report's raw number.
  return static_cast<int>(calendars.connect()->authorization_status());
}

}  // namespace kavro::agents
