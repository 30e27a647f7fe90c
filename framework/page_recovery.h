// framework/page_recovery.h
// What a window does when the process that renders its page ends (a crash,
// the memory limit, a kill): it loads its page again, so the page comes back
// and asks the core for its state as at start-up. A page that takes its
// process down again soon after is left as it is, so a page that crashes on
// load does not loop; the user's next turn to the window (showing it,
// focusing it, a click into it) tries once more.
// Time comes from the injected clock. Main thread.
#pragma once

#include <chrono>
#include <optional>

#include "base/clock.h"

namespace kavro::framework {

enum class PageRecoveryStep {
  kReload,     // load the page again
  kLeaveBlank  // the page ended again within the quiet spell: no reload
};

class PageRecovery {
 public:
  // A second end within `quiet_spell` of the last reload is not reloaded.
  static constexpr std::chrono::seconds kQuietSpell{30};

  explicit PageRecovery(const Clock& clock, std::chrono::milliseconds quiet_spell = kQuietSpell)
      : clock_(clock), quiet_spell_(quiet_spell) {}

  // The page's process ended: reload, unless the last reload was within the
  // quiet spell.
  PageRecoveryStep page_process_ended();
  // The user turned to the window (showed, focused or clicked it): true once
  // after a page was left blank (the caller reloads it, and that reload
  // counts as the last one).
  bool reload_on_user_action();

 private:
  const Clock& clock_;
  const std::chrono::milliseconds quiet_spell_;
  std::optional<std::chrono::steady_clock::time_point> last_reload_;
  bool left_blank_ = false;
};

}  // namespace kavro::framework
