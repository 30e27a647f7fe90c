// shell/close_order.cpp
#include "shell/close_order.h"

#include "base/log.h"

namespace kavro::shell {

void CloseOrder::add(std::string name, std::function<void()> close) {
  std::lock_guard lock(mu_);
  closes_.emplace_back(std::move(name), std::move(close));
}

void CloseOrder::close_all() {
  std::vector<std::pair<std::string, std::function<void()>>> closes;
  {
    std::lock_guard lock(mu_);
    closes.swap(closes_);
  }
  for (auto it = closes.rbegin(); it != closes.rend(); ++it) {
    logging::log_info(logging::kRootTarget, "Closing " + it->first);
    it->second();
  }
}

}  // namespace kavro::shell
