// agents/calendar/fake_calendar_store.h
// The calendar store for tests: calendars, events and the access answer kept
// in a FakeCalendarState that the test sets and reads. Access that is not yet
// decided (or write-only) is asked for as a platform prompt would be, and
// answered by `prompt_answer`. Test code only; one thread.
//
//   FakeCalendarState state;
//   state.status = AuthStatus::kDenied;
//   FakeCalendars calendars(state);
//   ... todo_add_to_calendar({paths, calendars, clock}, request, true) ...
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/calendar/calendar_store.h"

namespace kavro::agents::calendar {

struct FakeCalendarState {
  AuthStatus status = AuthStatus::kFullAccess;
  // The prompt's answer; none: the prompt never answers.
  std::optional<bool> prompt_answer;
  std::vector<Calendar> calendars;
  std::optional<std::string> default_id;
  std::optional<Status> save_failure;  // answered by every save
  // Saved events by UID, with the calendar each went to.
  std::map<std::string, std::pair<std::string, CalendarEvent>> events;
  int prompts = 0;
  int connects = 0;
};

class FakeCalendarStore final : public CalendarStore {
 public:
  explicit FakeCalendarStore(FakeCalendarState& state) : state_(state) {}

  AuthStatus authorization_status() override { return state_.status; }
  Result<FullAccessToken> authorize() override {
    switch (state_.status) {
      case AuthStatus::kFullAccess:
        return grant_full_access();
      case AuthStatus::kDenied:
        return authorization_denied();
      case AuthStatus::kRestricted:
        return authorization_restricted();
      case AuthStatus::kNotDetermined:
      case AuthStatus::kWriteOnly:
        break;
    }
    ++state_.prompts;
    if (!state_.prompt_answer) return framework_error("authorization callback never fired");
    state_.status = *state_.prompt_answer ? AuthStatus::kFullAccess : AuthStatus::kDenied;
    if (!*state_.prompt_answer) return authorization_denied();
    return grant_full_access();
  }
  std::vector<Calendar> lists() override { return state_.calendars; }
  std::optional<Calendar> default_calendar(const FullAccessToken&) override {
    for (const Calendar& cal : state_.calendars) {
      if (state_.default_id == cal.identifier && cal.allows_modifications) return cal;
    }
    return std::nullopt;
  }
  Result<std::string> save(const FullAccessToken& token, const CalendarEvent& event) override {
    if (state_.save_failure) return *state_.save_failure;
    std::string calendar;
    if (event.calendar_id) {
      auto it = std::find_if(state_.calendars.begin(), state_.calendars.end(),
                             [&](const Calendar& c) { return c.identifier == *event.calendar_id; });
      if (it == state_.calendars.end()) return calendar_not_found(*event.calendar_id);
      calendar = it->identifier;
    } else {
      std::optional<Calendar> cal = default_calendar(token);
      if (!cal) return framework_error("no default Calendar configured");
      calendar = cal->identifier;
    }
    const std::string uid = event.uid ? *event.uid : "fake-" + std::to_string(state_.events.size());
    state_.events[uid] = {calendar, event};
    return uid;
  }
  std::string name() const override { return "the test calendar store"; }
  std::optional<std::filesystem::path> folder_of(const Calendar&) const override {
    return std::nullopt;
  }

 private:
  FakeCalendarState& state_;
};

class FakeCalendars final : public CalendarStoreBuilder {
 public:
  explicit FakeCalendars(FakeCalendarState& state) : state_(state) {}
  std::unique_ptr<CalendarStore> connect() override {
    ++state_.connects;
    return std::make_unique<FakeCalendarStore>(state_);
  }

 private:
  FakeCalendarState& state_;
};

}  // namespace kavro::agents::calendar
