// shell/app_state.cpp
#include "shell/app_state.h"

#include <openssl/rand.h>

#include <stdexcept>

#include "base/time_format.h"
#include "framework/app.h"

namespace kavro::shell {
namespace {

const char* state_text(FeishuState state) {
  switch (state) {
    case FeishuState::kDisabled:
      return "disabled";
    case FeishuState::kConnecting:
      return "connecting";
    case FeishuState::kOnline:
      return "online";
    case FeishuState::kReconnecting:
      return "reconnecting";
    case FeishuState::kError:
      return "error";
  }
  return "disabled";
}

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

OrderedJson FeishuStatus::to_json() const {
  return OrderedJson{{"state", state},
              {"error", error ? OrderedJson(*error) : OrderedJson()},
              {"reason", reason ? OrderedJson(*reason) : OrderedJson()},
              {"updatedAt", updated_at}};
}

FeishuHandle::FeishuHandle(const Clock& clock) : clock_(clock) {
  status_.updated_at = rfc3339_utc_millis(clock_.wall_now());
}

FeishuStatus FeishuHandle::status_snapshot() const {
  std::lock_guard lock(status_mu_);
  return status_;
}

void FeishuHandle::set_status_reasoned(framework::App& app, FeishuState state,
                                       std::optional<std::string> error,
                                       std::optional<std::string> reason) {
  {
    std::lock_guard lock(status_mu_);
    status_.state = state_text(state);
    status_.error = std::move(error);
    status_.reason = std::move(reason);
    status_.updated_at = rfc3339_utc_millis(clock_.wall_now());
  }
  app.emit("feishu-state", status_snapshot().to_json());
}

bool AppStates::register_recording_card(std::shared_ptr<RecordingCardManager> manager) {
  std::lock_guard lock(recording_card_mu_);
  if (recording_card_) return false;
  recording_card_ = std::move(manager);
  return true;
}

std::shared_ptr<RecordingCardManager> AppStates::recording_card() const {
  std::lock_guard lock(recording_card_mu_);
  return recording_card_;
}

std::string random_hex_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // The system's random source is gone; nothing safe can be made without it.
    throw std::runtime_error("random token: the system random source failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

}  // namespace kavro::shell
