// shell/startup_state.h
// `AppState`, the first application state object that start-up registers:
// the tray's view of the live session and the two busy flags (a speech-model
// download, a WebDAV sync). Each field sits behind its own mutex; no method
// holds two. Shared by reference between every thread for the process's life.
#pragma once

#include <cstdint>
#include <mutex>

namespace kavro::shell {

struct TrayUiState {
  uint64_t elapsed_secs = 0;
  bool recording = false;
  bool paused = false;
  friend bool operator==(const TrayUiState&, const TrayUiState&) = default;
};

class AppState {
 public:
  TrayUiState tray_ui() const {
    std::lock_guard lock(tray_ui_mu_);
    return tray_ui_;
  }
  void set_tray_ui(const TrayUiState& state) {
    std::lock_guard lock(tray_ui_mu_);
    tray_ui_ = state;
  }
  // Sets the flag and answers true when it was clear; answers false (and
  // changes nothing) while it is set.
  bool try_begin_model_download() { return try_set(model_download_mu_, model_download_lock_); }
  void end_model_download() { clear(model_download_mu_, model_download_lock_); }
  bool model_download_running() const { return read(model_download_mu_, model_download_lock_); }
  bool try_begin_webdav_sync() { return try_set(webdav_sync_mu_, webdav_sync_lock_); }
  void end_webdav_sync() { clear(webdav_sync_mu_, webdav_sync_lock_); }
  bool webdav_sync_running() const { return read(webdav_sync_mu_, webdav_sync_lock_); }

 private:
  static bool try_set(std::mutex& mu, bool& flag) {
    std::lock_guard lock(mu);
    if (flag) return false;
    flag = true;
    return true;
  }
  static void clear(std::mutex& mu, bool& flag) {
    std::lock_guard lock(mu);
    flag = false;
  }
  static bool read(std::mutex& mu, const bool& flag) {
    std::lock_guard lock(mu);
    return flag;
  }

  mutable std::mutex tray_ui_mu_;  // guards tray_ui_
  TrayUiState tray_ui_;
  mutable std::mutex model_download_mu_;  // guards model_download_lock_
  bool model_download_lock_ = false;
  mutable std::mutex webdav_sync_mu_;  // guards webdav_sync_lock_
  bool webdav_sync_lock_ = false;
};

}  // namespace kavro::shell
