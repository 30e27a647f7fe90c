// live/live_manager.cpp
#include "live/live_manager.h"

namespace kavro::live {

bool LiveTranslationManager::has_active_session() const {
  std::lock_guard lock(mu_);
  return session_ != nullptr;
}

std::optional<std::string> LiveTranslationManager::active_session_id() const {
  std::lock_guard lock(mu_);
  if (!session_) return std::nullopt;
  return session_->session_id;
}

std::shared_ptr<LiveSession> LiveTranslationManager::current() const {
  std::lock_guard lock(mu_);
  return session_;
}

// Waits on claim_ended_ with mu_ released while another start holds the claim, and rechecks the
// predicate on every wake-up. A session already in the slot wins over the claim: its caller gets
// it back and claimed_ stays false. Only an empty slot gives nullptr with claimed_ set, and that
// caller must then reach publish() or release_claim(), or every later start waits here for good.
std::shared_ptr<LiveSession> LiveTranslationManager::claim_or_current() {
  std::unique_lock lock(mu_);
  claim_ended_.wait(lock, [this] { return !claimed_; });
  if (session_) return session_;
  claimed_ = true;
  return nullptr;
}

// Storing the session and clearing claimed_ under one lock means a woken waiter finds the session
// and returns it instead of claiming again. The notify comes after the lock is dropped, so woken
// threads do not block on mu_ at once.
void LiveTranslationManager::publish(std::shared_ptr<LiveSession> session) {
  {
    std::lock_guard lock(mu_);
    session_ = std::move(session);
    claimed_ = false;
  }
  claim_ended_.notify_all();
}

void LiveTranslationManager::release_claim() {
  {
    std::lock_guard lock(mu_);
    claimed_ = false;
  }
  claim_ended_.notify_all();
}

std::shared_ptr<LiveSession> LiveTranslationManager::take() {
  std::lock_guard lock(mu_);
  return std::exchange(session_, nullptr);
}

bool LiveTranslationManager::take_if(const LiveSession* session) {
  std::lock_guard lock(mu_);
  // A null `session` never matches, even though an empty slot's get() is also null, so
  // take_if(nullptr) on an empty slot answers false.
  if (session_.get() != session || session == nullptr) return false;
  session_.reset();
  return true;
}

// The id goes into saving_ and the session into finalising_ under the same lock that empties the
// slot, so folder_use() and sessions_in_use() never see the id out of all three at once. An empty
// slot marks nothing and returns nullptr. An id already in saving_ stays there once, and one
// end_saving() removes it.
std::shared_ptr<LiveSession> LiveTranslationManager::take_for_saving() {
  std::lock_guard lock(mu_);
  if (session_) {
    saving_.insert(session_->session_id);
    begin_finalising_locked(*session_);
  }
  return std::exchange(session_, nullptr);
}

bool LiveTranslationManager::take_for_saving_if(const LiveSession* session) {
  std::lock_guard lock(mu_);
  if (session_.get() != session || session == nullptr) return false;
  saving_.insert(session_->session_id);
  begin_finalising_locked(*session_);
  session_.reset();
  return true;
}

// Caller holds mu_. The address is only compared in end_finalising(); the copied id is what
// finalising() reports.
void LiveTranslationManager::begin_finalising_locked(const LiveSession& session) {
  finalising_.emplace_back(&session, session.session_id);
}

// Removes every entry with this session's address. Waiters are swapped out only when the list has
// just become empty, and they run after mu_ is dropped, so a callback may call back into the
// manager without deadlocking.
void LiveTranslationManager::end_finalising(const LiveSession& session) {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(mu_);
    std::erase_if(finalising_, [&](const auto& entry) { return entry.first == &session; });
    if (finalising_.empty()) waiters.swap(finalised_waiters_);
  }
  for (auto& then : waiters) then();
}

std::vector<std::string> LiveTranslationManager::finalising() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  for (const auto& entry : finalising_) ids.push_back(entry.second);
  return ids;
}

// The emptiness check and the registration share one lock. When nothing is finalising, `then` runs
// here, outside the lock.
void LiveTranslationManager::when_finalised(std::function<void()> then) {
  {
    std::lock_guard lock(mu_);
    if (!finalising_.empty()) {
      finalised_waiters_.push_back(std::move(then));
      return;
    }
  }
  then();
}

void LiveTranslationManager::set_card_feed_target(std::shared_ptr<LiveSession> session) {
  std::lock_guard lock(mu_);
  card_target_ = std::move(session);
}

void LiveTranslationManager::clear_card_feed_target() {
  std::lock_guard lock(mu_);
  card_target_.reset();
}

std::shared_ptr<LiveSession> LiveTranslationManager::card_feed_target() const {
  std::lock_guard lock(mu_);
  return card_target_;
}

// Also false for an id being re-processed, since every id in reprocessing_ is also in saving_.
bool LiveTranslationManager::begin_saving(const std::string& session_id) {
  std::lock_guard lock(mu_);
  return saving_.insert(session_id).second;
}

bool LiveTranslationManager::begin_reprocessing(const std::string& session_id) {
  std::lock_guard lock(mu_);
  // reprocessing_ is filled only after this insert succeeds, which keeps it a subset of saving_.
  // end_saving() removes both, and erasing an absent id does nothing.
  if (!saving_.insert(session_id).second) return false;
  reprocessing_.insert(session_id);
  return true;
}

void LiveTranslationManager::end_saving(const std::string& session_id) {
  std::lock_guard lock(mu_);
  saving_.erase(session_id);
  reprocessing_.erase(session_id);
}

bool LiveTranslationManager::is_saving(std::string_view session_id) const {
  std::lock_guard lock(mu_);
  return saving_.find(session_id) != saving_.end();
}

LiveTranslationManager::FolderUse LiveTranslationManager::folder_use(
    std::string_view session_id) const {
  std::lock_guard lock(mu_);
  // The order of the checks matters. Every re-processed id is also in saving_, so testing saving_
  // first would report kSaving for it. A session stopped through take_for_saving() has left the
  // slot and is in saving_ only, so it reads kSaving.
  if (session_ && session_->session_id == session_id) return FolderUse::kRunning;
  if (reprocessing_.find(session_id) != reprocessing_.end()) return FolderUse::kReprocessing;
  if (saving_.find(session_id) != saving_.end()) return FolderUse::kSaving;
  return FolderUse::kFree;
}

store::SessionsInUse LiveTranslationManager::sessions_in_use() const {
  std::lock_guard lock(mu_);
  store::SessionsInUse in_use;
  if (session_) in_use.running = session_->session_id;
  // saving_ is copied whole, so ids being re-processed count as in use too.
  in_use.saving = saving_;
  return in_use;
}

}  // namespace kavro::live
