// agents/calendar/eds_presence.cpp
#include "agents/calendar/eds_presence.h"

#include <optional>

#include "base/log.h"

namespace kavro::agents::calendar {

struct EdsPresence::Look {
  std::optional<EdsOnBus> answer;  // guarded by EdsPresence::mu_
};

EdsPresence::EdsPresence(std::unique_ptr<EdsBusProbe> probe, const Clock& clock)
    : probe_(std::move(probe)), clock_(clock) {}

EdsPresence::~EdsPresence() { close(); }

EdsOnBus EdsPresence::look(const std::string& address) {
  std::unique_lock lock(mu_);
  if (closed_) return EdsOnBus::kCancelled;
  // Where the calendar bridge would ask the bus afresh at every use, a bus
  // that takes the connection and never answers made each use wait the whole
  // limit: every recording's start, which reads the permissions twice, waited
  // 10 s, and each query 5 s. Its silence is remembered for a while instead.
  if (auto silent = silent_since_.find(address);
      silent != silent_since_.end() && clock_.steady_now() - silent->second < kSilenceKept) {
    return EdsOnBus::kSilent;
  }
  // A look under way is shared rather than started again beside it.
  if (auto under_way = looking_.find(address); under_way != looking_.end()) {
    std::shared_ptr<Look> shared = under_way->second;
    ++sharing_;
    answered_.wait(lock, [&] { return closed_ || shared->answer.has_value(); });
    --sharing_;
    return shared->answer.value_or(EdsOnBus::kCancelled);
  }
  auto mine = std::make_shared<Look>();
  looking_[address] = mine;
  lock.unlock();
  const EdsOnBus answer = probe_->ask(address);
  lock.lock();
  mine->answer = answer;
  looking_.erase(address);
  bool newly_silent = false;
  if (answer == EdsOnBus::kSilent) {
    newly_silent = silent_since_.count(address) == 0;
    silent_since_[address] = clock_.steady_now();
  } else if (answer != EdsOnBus::kCancelled) {
    silent_since_.erase(address);
  }
  lock.unlock();
  answered_.notify_all();
  if (newly_silent) {
    logging::log_warn(logging::kRootTarget, "[calendar] the session bus at " + address +
                                                " did not answer within " +
                                                std::to_string(probe_->limit().count() / 1000) +
                                                " s; the desktop's calendar is passed over for " +
                                                std::to_string(kSilenceKept.count()) + " min");
  }
  return answer;
}

void EdsPresence::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  answered_.notify_all();
  probe_->cancel();
}

int EdsPresence::sharing() const {
  std::lock_guard lock(mu_);
  return sharing_;
}

}  // namespace kavro::agents::calendar
