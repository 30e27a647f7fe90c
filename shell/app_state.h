// shell/app_state.h
// The application state objects that commands, hooks and tasks share: created
// once at start-up (RecordingCardManager later, by the setup hook), never
// replaced, shared by reference for the life of the process. Each mutable
// member sits behind its own mutex (named beside it); no code holds two of
// these locks at once. Subsystems grow their objects as their bodies arrive.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_states.h"
#include "agents/mcp_state.h"
#include "base/clock.h"
#include "base/json.h"
#include "card/recording_card_manager.h"
#include "feishu/feishu_state.h"
#include "live/live_manager.h"
#include "live/meeting_detector_state.h"
#include "live/tray_payload.h"

namespace kavro::shell {

// What the tray shows of a live session.
struct TrayUiState {
  uint64_t elapsed_secs = 0;
  bool recording = false;
  bool paused = false;
  // The language of the menu: the page's, once it has reported one.
  live::TrayLanguage language = live::TrayLanguage::kUnreported;
  friend bool operator==(const TrayUiState&, const TrayUiState&) = default;
};

// The tray state and the two busy flags. A busy flag is taken with
// try_begin_*() (false when already taken) and given back with end_*().
class AppState {
 public:
  TrayUiState tray_ui() const;
  void set_tray_ui(const TrayUiState& state);

  bool try_begin_model_download();
  void end_model_download();
  bool model_download_running() const;

  bool try_begin_webdav_sync();
  void end_webdav_sync();
  bool webdav_sync_running() const;

 private:
  mutable std::mutex tray_ui_mu_;  // guards tray_ui_
  TrayUiState tray_ui_;
  mutable std::mutex model_download_mu_;  // guards model_download_lock_
  bool model_download_lock_ = false;
  mutable std::mutex webdav_sync_mu_;  // guards webdav_sync_lock_
  bool webdav_sync_lock_ = false;
};

// Live sessions: the slot of the running session (live/live_manager.h).
using live::LiveTranslationManager;

// The meeting detector's state (live/meeting_detector_state.h).
using live::DetectorConfig;
using live::MeetingDetectorHandle;

// Every subsystem's state object, in registration order; each is defined in
// its subsystem's folder. The card manager is registered later, by the setup
// hook.
class AppStates {
 public:
  explicit AppStates(const Clock& clock) : feishu_(clock) {}
  AppStates(const AppStates&) = delete;
  AppStates& operator=(const AppStates&) = delete;

  AppState& app_state() { return app_state_; }
  LiveTranslationManager& live_translation() { return live_translation_; }
  MeetingDetectorHandle& meeting_detector() { return meeting_detector_; }
  feishu::FeishuHandle& feishu() { return feishu_; }
  agents::ZoziZizerAcpState& zozizizer_acp() { return zozizizer_acp_; }
  agents::desktop_mcp::DesktopMcpState& desktop_mcp() { return desktop_mcp_; }

  // Registers the card manager; does nothing (false) when one is registered.
  bool register_recording_card(std::shared_ptr<card::RecordingCardManager> manager);
  // Null until registered.
  std::shared_ptr<card::RecordingCardManager> recording_card() const;

 private:
  AppState app_state_;
  LiveTranslationManager live_translation_;
  MeetingDetectorHandle meeting_detector_;
  feishu::FeishuHandle feishu_;
  agents::ZoziZizerAcpState zozizizer_acp_;
  agents::desktop_mcp::DesktopMcpState desktop_mcp_;
  mutable std::mutex recording_card_mu_;  // guards recording_card_
  std::shared_ptr<card::RecordingCardManager> recording_card_;
};

}  // namespace kavro::shell
