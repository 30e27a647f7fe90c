// store/sessions_in_use.h
// The live sessions whose folders must not be touched by clearing or
// relocation: the one running now and those whose recording is being saved.
// The live-session manager answers it; the composition root hands its answer
// to the store as a callback, so the store never reaches into live sessions.
// A plain value, copied out under the manager's lock.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kavro::store {

struct SessionsInUse {
  std::optional<std::string> running;
  std::set<std::string, std::less<>> saving;  // stopped, their save not yet ended

  bool contains(std::string_view session_id) const {
    return (running && *running == session_id) || saving.find(session_id) != saving.end();
  }
  bool empty() const { return !running && saving.empty(); }
};

// Asked once per clearing or relocation, before anything is touched.
using SessionsInUseFn = std::function<SessionsInUse()>;

}  // namespace kavro::store
