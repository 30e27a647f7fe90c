// agents/calendar/desktop_calendars.cpp
#include "agents/calendar/desktop_calendars.h"

#include "agents/calendar/eds_calendar_store.h"
#include "agents/calendar/folder_calendar_store.h"

namespace kavro::agents::calendar {
namespace {

constexpr char kEndingText[] = "the program is ending: the desktop's calendar was not asked";

// The store of a use that comes while the program ends: the bus's answer was
// cancelled, and the folder would take an event the desktop's calendar should
// have had. Every call says so.
class EndingCalendarStore final : public CalendarStore {
 public:
  std::string name() const override { return "none (the program is ending)"; }
  AuthStatus authorization_status() override { return AuthStatus::kNotDetermined; }
  Result<FullAccessToken> authorize() override { return framework_error(kEndingText); }
  std::vector<Calendar> lists() override { return {}; }
  std::optional<Calendar> default_calendar(const FullAccessToken&) override { return std::nullopt; }
  Result<std::string> save(const FullAccessToken&, const CalendarEvent&) override {
    return framework_error(kEndingText);
  }
  std::optional<std::filesystem::path> folder_of(const Calendar&) const override {
    return std::nullopt;
  }
};

}  // namespace

std::unique_ptr<CalendarStore> DesktopCalendars::connect() {
  if (forced_folder_) return std::make_unique<FolderCalendarStore>(*forced_folder_, clock_);
  if (session_bus_) {
    switch (presence_.look(*session_bus_)) {
      case EdsOnBus::kPresent:
        return std::make_unique<EdsCalendarStore>(clock_);
      case EdsOnBus::kCancelled:
        return std::make_unique<EndingCalendarStore>();
      case EdsOnBus::kAbsent:
      case EdsOnBus::kSilent:
        break;
    }
  }
  return std::make_unique<FolderCalendarStore>(fallback_folder_, clock_);
}

}  // namespace kavro::agents::calendar
