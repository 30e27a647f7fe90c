// shell/app_state.cpp
#include "shell/app_state.h"

namespace kavro::shell {
namespace {

// Takes a busy flag under its mutex; false when it was already set.
bool try_take(std::mutex& mu, bool& flag) {
  std::lock_guard lock(mu);
  if (flag) return false;
  flag = true;
  return true;
}

}  // namespace

TrayUiState AppState::tray_ui() const {
  std::lock_guard lock(tray_ui_mu_);
  return tray_ui_;
}

void AppState::set_tray_ui(const TrayUiState& state) {
  std::lock_guard lock(tray_ui_mu_);
  tray_ui_ = state;
}

bool AppState::try_begin_model_download() {
  return try_take(model_download_mu_, model_download_lock_);
}

void AppState::end_model_download() {
  std::lock_guard lock(model_download_mu_);
  model_download_lock_ = false;
}

bool AppState::model_download_running() const {
  std::lock_guard lock(model_download_mu_);
  return model_download_lock_;
}

bool AppState::try_begin_webdav_sync() { return try_take(webdav_sync_mu_, webdav_sync_lock_); }

void AppState::end_webdav_sync() {
  std::lock_guard lock(webdav_sync_mu_);
  webdav_sync_lock_ = false;
}

bool AppState::webdav_sync_running() const {
  std::lock_guard lock(webdav_sync_mu_);
  return webdav_sync_lock_;
}

bool AppStates::register_recording_card(std::shared_ptr<card::RecordingCardManager> manager) {
  std::lock_guard lock(recording_card_mu_);
  if (recording_card_) return false;
  recording_card_ = std::move(manager);
  return true;
}

std::shared_ptr<card::RecordingCardManager> AppStates::recording_card() const {
  std::lock_guard lock(recording_card_mu_);
  return recording_card_;
}

}  // namespace kavro::shell
