// framework/page_recovery.cpp
#include "framework/page_recovery.h"

namespace kavro::framework {

PageRecoveryStep PageRecovery::page_process_ended() {
  const auto now = clock_.steady_now();
  if (last_reload_ && now - *last_reload_ < quiet_spell_) {
    left_blank_ = true;
    return PageRecoveryStep::kLeaveBlank;
  }
  last_reload_ = now;
  left_blank_ = false;
  return PageRecoveryStep::kReload;
}

bool PageRecovery::reload_on_user_action() {
  if (!left_blank_) return false;
  left_blank_ = false;
  last_reload_ = clock_.steady_now();
  return true;
}

}  // namespace kavro::framework
